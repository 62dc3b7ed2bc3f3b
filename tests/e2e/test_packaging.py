"""Packaging: systemd unit, account, man page, dashboard, alert rules, install rules, Debian package."""
import gzip
import json
import os
import re
import shlex
import shutil
import stat
import subprocess

import pytest

from conftest import clean_env
from service_helpers import sh, tool

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PACKAGING = os.path.join(SOURCE, "packaging")
UNIT = os.path.join(PACKAGING, "skyvane.service")
MAN_PAGE = os.path.join(SOURCE, "docs", "skyvane.8")

QUANTITIES = ["temp", "humidity", "wind_speed", "wind_gust", "pressure", "precip_rate",
              "precip_accum", "solar_radiation"]


def unit_settings(text):
    """Section-qualified settings of a unit file: {("Service", "User"): ["skyvane"], ...}."""
    out, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        out.setdefault((section, key), []).append(value)
    return out


def version_line(binary):
    r = sh([binary, "-v"], env=clean_env(), timeout=20, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(r"\S+\n", r.stdout), repr(r.stdout)
    return r.stdout


# --- systemd unit and account -------------------------------------------------------------------

REQUIRED_UNIT = [
    ("Service", "Type", "notify"),
    ("Service", "ExecStart", "/usr/bin/skyvane -c /etc/skyvane/skyvane.yaml"),
    ("Service", "ExecReload",
     "+/usr/bin/skyvane-check config --quiet --pid $MAINPID /etc/skyvane/skyvane.yaml"),
    ("Service", "ExecReload", "/bin/kill -HUP $MAINPID"),
    ("Service", "Restart", "on-failure"),
    ("Service", "RestartSec", "30s"),
    ("Service", "User", "skyvane"),
    ("Service", "Group", "skyvane"),
    ("Service", "UMask", "0077"),
    ("Service", "NoNewPrivileges", "yes"),
    ("Service", "ProtectSystem", "strict"),
    ("Service", "ProtectHome", "yes"),
    ("Service", "PrivateTmp", "yes"),
    ("Service", "PrivateDevices", "yes"),
    ("Service", "CapabilityBoundingSet", ""),
    ("Service", "AmbientCapabilities", ""),
    ("Service", "RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6"),
    ("Service", "SystemCallFilter", "@system-service"),
    ("Service", "SystemCallArchitectures", "native"),
    ("Service", "LockPersonality", "yes"),
    ("Service", "MemoryDenyWriteExecute", "yes"),
    ("Service", "RestrictNamespaces", "yes"),
    ("Service", "RestrictRealtime", "yes"),
    ("Service", "RestrictSUIDSGID", "yes"),
    ("Service", "ProtectKernelTunables", "yes"),
    ("Service", "ProtectKernelModules", "yes"),
    ("Service", "ProtectKernelLogs", "yes"),
    ("Service", "ProtectControlGroups", "yes"),
    ("Service", "ProtectClock", "yes"),
    ("Service", "ProtectHostname", "yes"),
    ("Service", "ProtectProc", "invisible"),
    ("Unit", "StartLimitIntervalSec", "0"),
    ("Install", "WantedBy", "multi-user.target"),
]


@pytest.mark.parametrize("section,key,value", REQUIRED_UNIT, ids=[f"{s}.{k}" for s, k, _ in REQUIRED_UNIT])
def test_unit_setting(section, key, value):
    settings = unit_settings(open(UNIT).read())
    assert (section, key) in settings, f"[{section}] {key}= missing"
    assert ("Service", "DynamicUser") not in settings
    assert ("Unit", "StartLimitBurst") not in settings  # retried for as long as it fails
    if value is not None:
        assert value in settings[(section, key)]


@pytest.fixture
def unit_for_binary(tmp_path, skyvane):
    """The unit with ExecStart naming the built binary (verify wants an existing program), and a
    man directory holding skyvane(8) so that its Documentation= line is checked too."""
    text = open(UNIT).read().replace("/usr/bin/skyvane", skyvane)
    path = tmp_path / "skyvane.service"
    path.write_text(text)
    man8 = tmp_path / "man" / "man8"
    man8.mkdir(parents=True)
    shutil.copy(MAN_PAGE, man8 / "skyvane.8")
    return path, str(tmp_path / "man")


def test_unit_passes_systemd_analyze_verify(unit_for_binary):
    analyze = tool("systemd-analyze")
    path, manpath = unit_for_binary
    r = sh([analyze, "verify", str(path)], env=clean_env(MANPATH=manpath))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "skyvane.service" not in r.stderr, r.stderr


def test_unit_security_exposure_is_low(unit_for_binary):
    analyze = tool("systemd-analyze")
    path, _ = unit_for_binary
    r = sh([analyze, "security", "--offline=yes", "--no-pager", str(path)])
    m = re.search(r"Overall exposure level for skyvane\.service: (\d+\.\d+)", r.stdout + r.stderr)
    if m is None:
        pytest.fail("systemd-analyze security --offline gave no exposure level:\n" + r.stdout + r.stderr)
    assert float(m.group(1)) <= 2.0, r.stdout


def test_sysusers_creates_user_and_group(tmp_path):
    sysusers = tool("systemd-sysusers")
    (tmp_path / "etc").mkdir()
    r = sh([sysusers, f"--root={tmp_path}", os.path.join(PACKAGING, "sysusers.d", "skyvane.conf")])
    assert r.returncode == 0, r.stderr
    users = [l.split(":") for l in (tmp_path / "etc" / "passwd").read_text().splitlines()]
    groups = [l.split(":") for l in (tmp_path / "etc" / "group").read_text().splitlines()]
    user = next(u for u in users if u[0] == "skyvane")
    group = next(g for g in groups if g[0] == "skyvane")
    assert user[3] == group[2]
    assert int(user[2]) < 1000  # a system account
    assert user[6] == "/usr/sbin/nologin"


# --- alert rules, dashboard, scrape configuration -----------------------------------------------

def test_alert_rules_pass_promtool():
    promtool = tool("promtool")
    r = sh([promtool, "check", "rules", os.path.join(PACKAGING, "prometheus-alerts.yml")])
    assert r.returncode == 0, r.stdout + r.stderr
    assert "SUCCESS: 6 rules found" in r.stdout


def test_alert_rules_name_the_expected_alerts():
    text = open(os.path.join(PACKAGING, "prometheus-alerts.yml")).read()
    for name, expr in [
        ("SkyVaneDown", "== 0"),
        ("SkyVaneStationStale", "time() - skyvane_station_last_success_timestamp_seconds > 900"),
        ("SkyVaneStationObservationStale",
         "time() - skyvane_station_observation_timestamp_seconds > 3600"),
        ("SkyVaneStationFailing", "increase(skyvane_station_request_failures_total[15m]) > 0"),
        ("SkyVaneReloadFailed", "skyvane_config_last_reload_successful == 0"),
        ("SkyVaneScrapeErrors",
         'increase(scrapio_metric_handler_requests_total{code="500"}[10m]) > 0'),
    ]:
        assert f"alert: {name}\n" in text
        assert expr in text


def dashboard():
    with open(os.path.join(PACKAGING, "grafana-dashboard.json")) as f:
        return json.load(f)


def dashboard_exprs(dash):
    return [t["expr"] for p in dash["panels"] for t in p.get("targets", [])]


def test_dashboard_has_station_variable_and_all_panels():
    dash = dashboard()
    variables = {v["name"]: v for v in dash["templating"]["list"]}
    assert variables["station"]["definition"] == (
        'label_values(skyvane_station_request_failures_total{job=~"$job", instance=~"$instance"}, station)')
    exprs = " ".join(dashboard_exprs(dash))
    for q in QUANTITIES:
        assert f"thermals_outdoor_{q}{{" in exprs
    for health in ["up{", "scrape_duration_seconds{", "rate(scrapio_metric_handler_requests_total{",
                   "time() - skyvane_station_last_success_timestamp_seconds{",
                   "rate(skyvane_station_request_failures_total{",
                   "time() - skyvane_station_observation_timestamp_seconds{"]:
        assert health in exprs, health
    ids = [p["id"] for p in dash["panels"]]
    assert len(ids) == len(set(ids))


def test_dashboard_queries_are_valid_promql(tmp_path):
    promtool = tool("promtool")
    exprs = [re.sub(r"\$\w+", ".*", re.sub(r"\$__\w+", "1m", e)) for e in dashboard_exprs(dashboard())]
    rules = {"groups": [{"name": "dashboard", "rules": [
        {"record": f"dashboard:query{i}", "expr": e} for i, e in enumerate(exprs)]}]}
    path = tmp_path / "rules.yml"
    path.write_text(json.dumps(rules))  # JSON is YAML
    r = sh([promtool, "check", "rules", str(path)])
    assert r.returncode == 0, r.stdout + r.stderr


def test_example_scrape_config_is_valid(tmp_path):
    promtool = tool("promtool")
    text = open(os.path.join(PACKAGING, "prometheus.yml")).read()
    for name in ("prometheus-alerts.yml", "prometheus-recording.yml"):
        text = text.replace(f"/usr/share/skyvane/{name}", os.path.join(PACKAGING, name))
    path = tmp_path / "prometheus.yml"
    path.write_text(text)
    r = sh([promtool, "check", "config", str(path)])
    assert r.returncode == 0, r.stdout + r.stderr


# --- man page -----------------------------------------------------------------------------------

def help_options(help_text):
    """(flags, description) per option line of the help text, continuation lines joined."""
    options = []
    for line in help_text.splitlines():
        if line.startswith("  -"):
            options.append([line[2:17].strip(), line[17:].strip()])
        elif line.startswith(" " * 17) and line.strip() and options:
            options[-1][1] += " " + line.strip()
    return [tuple(o) for o in options]


ALTERNATING = {"BR", "BI", "IB", "IR", "RB", "RI"}


def roff_to_text(source):
    """The words of a man page source, without macros and font changes, blanks collapsed."""
    words = []
    for line in source.splitlines():
        if line.startswith(('.\\"', "'\\\"")):
            continue
        if line.startswith("."):
            macro, _, rest = line[1:].partition(" ")
            args = shlex.split(rest.replace("\\", "\\\\")) if rest else []
            if macro in ("B", "I", "SH", "SS"):
                words.append(" ".join(args))
            elif macro in ALTERNATING:
                words.append("".join(args))
            continue
        words.append(line)
    text = " ".join(words)
    text = re.sub(r"\\f[BIRP]", "", text)
    text = text.replace("\\-", "-").replace("\\~", " ").replace("\\e", "\\").replace("\\&", "")
    return re.sub(r"\s+", " ", text)


def man_mentions_option(text, flags, description):
    return re.search(re.escape(flags) + r"\S* " + re.escape(description), text) is not None


@pytest.fixture(scope="module")
def option_lines(skyvane):
    r = sh([skyvane, "-h"], env=clean_env(), stdin=subprocess.DEVNULL)
    assert r.returncode == 0
    options = help_options(r.stdout)
    assert [f for f, _ in options] == ["-v, --version", "-V, --detail", "-d, --debug",
                                      "-c, --config=", "-h, --help"]
    return options


def test_man_page_lists_every_option_of_the_help_text(option_lines):
    text = roff_to_text(open(MAN_PAGE).read())
    for flags, description in option_lines:
        assert man_mentions_option(text, flags, description), (flags, description)


def test_man_page_has_the_usual_sections():
    source = open(MAN_PAGE).read()
    for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES", "SIGNALS",
                    "EXIT STATUS", "SEE ALSO"]:
        assert re.search(rf'^\.SH "?{section}"?$', source, re.M), section
    text = roff_to_text(source)
    for name in ["SKYV_DEBUG", "SKYV_CFG", "HTTPS_PROXY", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR",
                 "NOTIFY_SOCKET", "SIGHUP", "SIGTERM", "/etc/skyvane/skyvane.yaml"]:
        assert name in text, name


def test_man_page_passes_mandoc_lint():
    mandoc = tool("mandoc")
    r = sh([mandoc, "-T", "lint", "-W", "all", MAN_PAGE])
    assert r.returncode == 0 and r.stdout + r.stderr == "", r.stdout + r.stderr


def test_man_page_renders_without_warnings(option_lines):
    groff = tool("groff")
    r = sh([groff, "-man", "-Tascii", "-ww", "-P-c", "-P-b", "-P-u", MAN_PAGE],
           env=clean_env(LC_ALL="C"))
    assert r.returncode == 0
    assert r.stderr == ""
    rendered = re.sub(r"\s+", " ", r.stdout)
    for flags, description in option_lines:
        assert man_mentions_option(rendered, flags, description), (flags, description)


# --- install rules and Debian package -----------------------------------------------------------

def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


EXPECTED_FILES = [
    "lib/systemd/system/skyvane.service",
    "lib/sysusers.d/skyvane.conf",
    "share/man/man8/skyvane.8.gz",
    "share/man/man8/skyvane-check.8.gz",
    "bin/skyvane-check",
    "share/doc/skyvane/copyright",
    "share/doc/skyvane/changelog.Debian.gz",
    "share/lintian/overrides/skyvane",
    "share/skyvane/grafana-dashboard.json",
    "share/skyvane/prometheus-alerts.yml",
    "share/skyvane/prometheus-recording.yml",
    "share/skyvane/prometheus.yml",
]


def test_cmake_install_into_a_prefix(tmp_path, skyvane, build_dir):
    cmake = tool("cmake")
    prefix = tmp_path / "prefix"
    r = sh([cmake, "--install", build_dir, "--prefix", str(prefix)])
    assert r.returncode == 0, r.stdout + r.stderr
    assert version_line(str(prefix / "bin" / "skyvane")) == version_line(skyvane)
    for rel in EXPECTED_FILES:
        assert (prefix / rel).is_file(), rel
    unit = (prefix / "lib/systemd/system/skyvane.service").read_text()
    assert f"ExecStart={prefix}/bin/skyvane -c {prefix}/etc/skyvane/skyvane.yaml\n" in unit
    conf = prefix / "etc" / "skyvane" / "skyvane.yaml"
    if os.path.exists(os.path.join(PACKAGING, "skyvane.yaml")):
        assert mode(conf) == 0o640
        assert mode(conf.parent) == 0o750
        # A second install keeps the operator's edited file.
        conf.write_text("api_key: edited\n")
        r = sh([cmake, "--install", build_dir, "--prefix", str(prefix)])
        assert r.returncode == 0, r.stderr
        assert conf.read_text() == "api_key: edited\n"


HARDENING_FLAGS = ["-D_FORTIFY_SOURCE=2", "-fstack-protector-strong", "-fstack-clash-protection",
                   "-fcf-protection"]


def test_release_build_is_hardened(build_dir, skyvane):
    """Release builds carry Debian's hardening flags and the binary shows them; sanitizer and
    debug builds go without (their run-time does its own checking)."""
    cache = dict(re.findall(r"^(\w+):\w+=(.*)$", open(os.path.join(build_dir, "CMakeCache.txt")).read(),
                            re.M))
    hardened = (cache.get("CMAKE_BUILD_TYPE") in ("Release", "RelWithDebInfo", "MinSizeRel")
                and not cache.get("SKYVANE_SANITIZE")
                and cache.get("SKYVANE_HARDENING", "ON").upper() in ("ON", "1", "TRUE", "YES"))
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        main = next(e["command"] for e in json.load(f) if e["file"].endswith("/src/main.cc"))
    for flag in HARDENING_FLAGS:
        assert (flag in main.split()) == hardened, (flag, hardened, main)
    if not hardened:
        return
    # Debian 12's C start files carry no control-flow property, so no binary linked there has it
    # as a whole (hardening-check says "no" for Debian's own); our code's entry points are checked
    # for the landing instruction instead.
    r = sh([tool("hardening-check"), "--nocfprotection", skyvane])
    assert r.returncode == 0, r.stdout + r.stderr
    for check in ["Position Independent Executable", "Stack protected", "Fortify Source functions",
                  "Read-only relocations", "Immediate binding"]:
        assert re.search(rf"^ {check}: yes", r.stdout, re.M), (check, r.stdout)
    main = sh([tool("objdump"), "-d", "--no-show-raw-insn", "--disassemble=main", skyvane]).stdout
    assert re.search(r"<main>:\n\s+[0-9a-f]+:\s+endbr64", main), main[-500:]
    # Probes exist only in functions with a frame larger than a page; without such a function
    # hardening-check cannot tell (the flag itself is checked above).
    assert re.search(r"^ Stack clash protection: (yes|unknown)", r.stdout, re.M), r.stdout


@pytest.fixture(scope="module")
def deb(tmp_path_factory, build_dir):
    cpack = tool("cpack")
    tool("dpkg-shlibdeps")
    tool("dpkg-deb")
    out = tmp_path_factory.mktemp("cpack")
    r = sh([cpack, "-G", "DEB", "-B", str(out), "--config",
            os.path.join(build_dir, "CPackConfig.cmake")], timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    assert len(debs) == 1, debs
    return out / debs[0]


def test_deb_metadata(deb):
    info = sh(["dpkg-deb", "-f", str(deb)]).stdout
    fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", info, re.M))
    assert fields["Package"] == "skyvane"
    assert fields["Maintainer"].startswith("SkyVane developers")
    assert fields["Description"]
    assert "libc6" in fields["Depends"]  # filled by dpkg-shlibdeps
    assert "procps" in fields["Depends"].split(", ")  # /bin/kill of ExecReload
    conffiles = sh(["dpkg-deb", "--info", str(deb), "conffiles"]).stdout
    if os.path.exists(os.path.join(PACKAGING, "skyvane.yaml")):
        assert conffiles.split() == ["/etc/skyvane/skyvane.yaml"]


def test_deb_contents_run_and_configure(deb, tmp_path, skyvane):
    root = tmp_path / "root"
    control = tmp_path / "control"
    assert sh(["dpkg-deb", "-x", str(deb), str(root)]).returncode == 0
    assert sh(["dpkg-deb", "-e", str(deb), str(control)]).returncode == 0

    assert version_line(str(root / "usr" / "bin" / "skyvane")) == version_line(skyvane)
    for rel in EXPECTED_FILES:
        assert (root / "usr" / rel).is_file(), rel
    assert (root / "usr/lib/systemd/system/skyvane.service").read_text() == open(UNIT).read()
    for script in ["postinst", "prerm", "postrm"]:
        assert mode(control / script) == 0o755

    conf = root / "etc" / "skyvane" / "skyvane.yaml"
    if not os.path.exists(os.path.join(PACKAGING, "skyvane.yaml")):
        return
    assert mode(conf) == 0o640
    assert os.stat(conf).st_uid == 0 or os.getuid() != 0



def test_deb_is_lintian_clean(deb):
    lintian = tool("lintian")
    r = sh([lintian, "--pedantic", "-I", "--tag-display-limit", "0", str(deb)], timeout=300)
    tags = [l for l in r.stdout.splitlines() if re.match(r"[EW]: ", l)]
    assert tags == [], r.stdout + r.stderr
    assert r.returncode == 0, r.stdout + r.stderr
    # Every override says why, in a comment right above it.
    lines = open(os.path.join(PACKAGING, "debian", "lintian-overrides")).read().splitlines()
    for i, line in enumerate(lines):
        if line.startswith("skyvane: "):
            assert i > 0 and lines[i - 1].startswith(("#", "skyvane: ")), line


def test_deb_compressed_docs_are_reproducible(deb, tmp_path):
    root = tmp_path / "root"
    assert sh(["dpkg-deb", "-x", str(deb), str(root)]).returncode == 0
    man = root / "usr/share/man/man8/skyvane.8.gz"
    with gzip.open(man, "rt") as f:
        assert f.read() == open(MAN_PAGE).read()
    for path in [man, root / "usr/share/doc/skyvane/changelog.Debian.gz"]:
        head = path.read_bytes()[:10]
        # No file name flag and no time stamp in the header, best compression (gzip -9n).
        assert head[3] & 0x08 == 0 and head[4:8] == b"\0\0\0\0" and head[8] == 2, (path, head)
    with gzip.open(root / "usr/share/doc/skyvane/changelog.Debian.gz", "rt") as f:
        first = f.readline()
    version = sh(["dpkg-deb", "-f", str(deb), "Version"]).stdout.strip()
    assert first.startswith(f"skyvane ({version}) "), first


@pytest.fixture
def scratch_root(deb, tmp_path):
    """The package unpacked into a scratch root with an empty account database, and its
    maintainer scripts; postinst runs there as dpkg runs it with DPKG_ROOT."""
    if os.getuid() != 0:
        pytest.fail("running postinst in a scratch root needs root (chgrp to the new group)")
    tool("systemd-sysusers")
    tool("deb-systemd-helper")
    root = tmp_path / "root"
    control = tmp_path / "control"
    assert sh(["dpkg-deb", "-x", str(deb), str(root)]).returncode == 0
    assert sh(["dpkg-deb", "-e", str(deb), str(control)]).returncode == 0
    (root / "etc" / "passwd").write_text("root:x:0:0:root:/root:/bin/sh\n")
    (root / "etc" / "group").write_text("root:x:0:\n")

    def run(script, *args):
        r = sh(["sh", str(control / script), *args],
               env=clean_env(DPKG_ROOT=str(root), DPKG_MAINTSCRIPT_PACKAGE="skyvane",
                             DPKG_MAINTSCRIPT_NAME=script))
        assert r.returncode == 0, r.stderr
        return r
    return root, run


WANTS_LINK = "etc/systemd/system/multi-user.target.wants/skyvane.service"
DSH_STATE = "var/lib/systemd/deb-systemd-helper-enabled/skyvane.service.dsh-also"


@pytest.mark.parametrize("provisioned", [False, True], ids=["shipped-key", "provisioned-key"])
def test_postinst_first_install_and_upgrade(scratch_root, provisioned):
    if not os.path.exists(os.path.join(PACKAGING, "skyvane.yaml")):
        pytest.fail("packaging/skyvane.yaml is missing")
    root, run = scratch_root
    conf = root / "etc" / "skyvane" / "skyvane.yaml"
    if provisioned:
        conf.write_text(conf.read_text().replace("0123456789abcdef0123456789abcdef", "a-real-key"))

    # First install: creates the account there, hands the group the configuration, registers
    # the unit; it enables it only when the configuration holds a real key.
    r = run("postinst", "configure", "")
    gid = next(int(l.split(":")[2]) for l in (root / "etc" / "group").read_text().splitlines()
               if l.startswith("skyvane:"))
    assert (os.stat(conf).st_gid, mode(conf)) == (gid, 0o640)
    assert (os.stat(conf.parent).st_gid, mode(conf.parent)) == (gid, 0o750)
    assert (root / DSH_STATE).is_file()
    assert os.path.lexists(root / WANTS_LINK) == provisioned
    assert ("systemctl enable --now skyvane" in r.stderr) != provisioned

    # An upgrade keeps the administrator's group and mode, and the enablement as it was.
    os.chown(conf, 0, 0)
    os.chmod(conf, 0o600)
    run("postinst", "configure", "0.0.1-1")
    assert (os.stat(conf).st_gid, mode(conf)) == (0, 0o600)
    assert os.path.lexists(root / WANTS_LINK) == provisioned

    # Remove, then purge: the enablement state and the emptied folder go away.
    run("prerm", "remove")
    run("postrm", "remove")
    conf.unlink()
    run("postrm", "purge")
    assert not (root / DSH_STATE).exists()
    assert not os.path.lexists(root / WANTS_LINK)
    assert not conf.parent.exists()
