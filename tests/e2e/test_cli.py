"""Command line, environment and version output of the real binary."""
import re

import pytest

from conftest import clean_env, plain_lines

HELP = (
    "Usage:\n"
    "  skyvane [OPTIONS]\n"
    "\n"
    "Application Options:\n"
    "  -v, --version  Print the version and exit.\n"
    "  -V, --detail   Print detailed version info and exit.\n"
    "  -d, --debug    If specified, enable debug logging. [$SKYV_DEBUG]\n"
    "  -c, --config=  Path to configuration file (default:\n"
    "                 /etc/skyvane/skyvane.yaml) [$SKYV_CFG]\n"
    "\n"
    "Help Options:\n"
    "  -h, --help     Show this help message\n"
    "\n"
)

CASES = [
    # args, env, status, stdout (None: not checked), stderr
    (["-h"], {}, 0, HELP, ""),
    (["--help"], {}, 0, HELP, ""),
    (["-h", "-x"], {}, 0, HELP, ""),
    (["-x", "-h"], {}, 1, "", "unknown flag `x'\n"),
    (["--nope"], {}, 1, "", "unknown flag `nope'\n"),
    (["--debug=true"], {}, 1, "", "bool flag `-d, --debug' cannot have an argument\n"),
    (["-d=1"], {}, 1, "", "bool flag `-d, --debug' cannot have an argument\n"),
    (["-c"], {}, 1, "", "expected argument for flag `-c, --config'\n"),
    (["-c", "-d"], {}, 1, "", "expected argument for flag `-c, --config', but got option `-d'\n"),
    (["-c", "--"], {}, 1, "", "expected argument for flag `-c, --config', but got double dash `--'\n"),
    (["-dcx"], {}, 1, "", "expected argument for flag `-c, --config'\n"),
    (["-c", '"/etc/x'], {}, 1, "", "invalid argument for flag `-c, --config' (expected string): invalid syntax\n"),
    (["-h"], {"SKYV_DEBUG": "yes"}, 0, HELP, ""),
]


@pytest.mark.parametrize("args,env,status,stdout,stderr", CASES,
                         ids=[" ".join(c[0]) + (" env" if c[1] else "") for c in CASES])
def test_parser_table(run, args, env, status, stdout, stderr):
    r = run(args, env=clean_env(**env))
    assert (r.status, r.stdout, r.stderr) == (status, stdout, stderr)


def test_help_wraps_for_narrow_terminal_only_with_a_tty(run):
    # Standard input is no terminal here, so the text is wrapped for 80 columns.
    assert run(["-h"]).stdout == HELP


def test_invalid_skyv_debug_ends_before_any_log(run):
    r = run(["-c", "/nonexistent"], env=clean_env(SKYV_DEBUG="yes"))
    assert r.status == 1
    assert r.stdout == ""
    assert r.stderr.startswith("invalid argument for flag `-d, --debug' (expected bool): ")
    assert '"yes"' in r.stderr
    assert r.stderr.count("\n") == 1


def test_debug_flag_ignores_bad_env(run):
    r = run(["-d", "-c", "/nonexistent/x.yaml"], env=clean_env(SKYV_DEBUG="yes"))
    assert r.status == 1
    assert r.logs[0]["level"] == "info"
    assert any(l["level"] == "debug" for l in r.logs)


def test_empty_skyv_cfg_fails_canonicalisation(run):
    r = run([], env=clean_env(SKYV_CFG=""))
    assert r.status == 1
    last = r.logs[-1]
    assert list(last.keys()) == ["level", "error", "time", "message"]
    assert last["level"] == "fatal"
    assert last["error"] == "empty path"
    assert last["message"] == "failed to canonize path '': empty path"


def test_missing_config_is_fatal_with_path(run, tmp_path):
    missing = tmp_path / "none.yaml"
    r = run(["-c", str(missing)])
    assert r.status == 1
    assert [l["level"] for l in r.logs] == ["info", "fatal"]
    assert r.logs[0]["message"].startswith("SkyVane version ")
    assert r.logs[1]["message"].startswith(f"failed to parse config '{missing}': ")


def test_quoted_config_value_is_unquoted(run, tmp_path):
    missing = tmp_path / "q.yaml"
    r = run(["-c", f'"{missing}"'])
    assert r.logs[-1]["message"].startswith(f"failed to parse config '{missing}'")
    r = run([], env=clean_env(SKYV_CFG=f'"{missing}"'))
    # From the environment the quotes stay: a relative path under the working directory.
    assert f'/"{missing}' in r.logs[-1]["message"] or f"'\"{missing}" in r.logs[-1]["message"]


def test_words_after_double_dash_are_ignored(run, tmp_path):
    r = run(["foo", "-c", str(tmp_path / "x.yaml"), "--", "-d"])
    assert all(l["level"] != "debug" for l in r.logs)


def test_version_options_need_no_config(run):
    short = run(["-v", "-c", "/does/not/exist"])
    assert short.status == 0 and short.stderr == ""
    assert short.stdout.endswith("\n") and short.stdout.count("\n") == 1
    both = run(["-v", "-V"])
    assert both.stdout == short.stdout
    detail = run(["-V"])
    assert detail.status == 0
    assert detail.stdout.startswith(short.stdout.rstrip("\n") + "\n\n====\nSource Control: ")
    assert detail.stdout.endswith("\n\n")
    assert re.search(r"^Build Time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 UTC$", detail.stdout, re.M)
    assert plain_lines(detail.stderr) == []


def test_unparseable_build_setting_exits_2(build_dir):
    import os
    import subprocess
    exe = os.path.join(build_dir, "tests", "skyvane_bad_build_settings")
    for args in (["-v"], ["-c", "/nonexistent"]):
        r = subprocess.run([exe] + args, env=clean_env(), capture_output=True, text=True, timeout=20)
        assert r.returncode == 2
        assert r.stdout == ""
        lines = r.stderr.splitlines()
        assert len(lines) == 1
        assert plain_lines(r.stderr) == lines
        assert '"soon"' in lines[0] and "invalid syntax" in lines[0]
