"""skyvane-check: a configuration checked as the service loads it, its mistakes located, the key
never shown; a station asked once through the service's own client."""
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import clean_env, free_port
from simulator import TEST_API_KEY, sim  # noqa: F401  (sim: the simulator fixtures)

TESTDATA = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "testdata", "config"))
KEY = TEST_API_KEY


@pytest.fixture(scope="session")
def check(build_dir):
    path = os.path.join(build_dir, "skyvane-check")
    assert os.access(path, os.X_OK), f"{path} was not built"
    return path


def run_check(check, args, env=None, timeout=90):
    r = subprocess.run([check] + args, capture_output=True, text=True, timeout=timeout,
                       env=env or clean_env())
    out = r.stdout + r.stderr
    assert KEY not in out, "the API key was printed"
    assert "Traceback" not in out and r.returncode in (0, 1, 2), out
    return r


def write(tmp_path, name, text):
    p = tmp_path / name
    p.write_text(text)
    return str(p)


GOOD_YAML = f"api_key: {KEY}\nstations:\n  - station_id: KXYZ1\ninterval: 30s\nport: {{port}}\n"

# name, file name, text, exit status, expected diagnostic (a regular expression over stderr)
BAD = [
    ("duration-words", "skyvane.yaml",
     f"api_key: {KEY}\nstations: []\ninterval: 10 seconds\n", 1,
     r'^skyvane\.yaml:3:11: interval: "10 seconds" is not a duration \(use 10s, 1m30s\)$'),
    ("duration-unit", "skyvane.yaml", f"api_key: {KEY}\nstations: []\ninterval: 10sec\n", 1,
     r'^skyvane\.yaml:3:11: interval: "10sec" is not a duration'),
    ("duration-number", "skyvane.yaml", f"api_key: {KEY}\nstations: []\ninterval: 15\n", 1,
     r"^skyvane\.yaml:3:11: interval: 15 is not a duration"),
    ("port-range", "skyvane.yaml", f"api_key: {KEY}\nstations: []\nport: 70000\n", 1,
     r"^skyvane\.yaml:3:7: port: 70000 is not a port number"),
    ("tab", "skyvane.yaml", f"api_key: {KEY}\nstations:\n\t- station_id: A\n", 1,
     r"^skyvane\.yaml:3:\d+: not valid YAML"),
    ("repeated-key", "skyvane.yaml", f"api_key: {KEY}\nport: 1\nport: 2\n", 1,
     r"^skyvane\.yaml:3:1: port: repeats a key"),
    ("json-trailing-comma", "skyvane.json",
     f'{{\n  "api_key": "{KEY}",\n  "stations": [{{"sta_id": "A"}}],\n}}\n', 1,
     r"^skyvane\.json:4:1: not well-formed JSON"),
    ("json-port-text", "skyvane.json",
     f'{{\n  "api_key": "{KEY}",\n  "stations": [{{"sta_id": "A"}}],\n  "port": "9130"\n}}\n', 1,
     r'^skyvane\.json:4:11: port: "9130" is not a port number'),
    ("json-intvl-text", "skyvane.json",
     f'{{"api_key": "{KEY}", "stations": [], "intvl": "10s"}}\n', 1,
     r'^skyvane\.json:1:\d+: intvl: "10s" is not an integer count of nanoseconds'),
    ("json-by-first-char", "config",
     f'{{"api_key": "{KEY}",\n "stations": 5}}\n', 1,
     r"^config:2:14: stations: 5 is not a list"),
    ("xml-port", "skyvane.xml",
     f'<config key="{KEY}"\n        port="x9"><stations><station id="A"/></stations></config>\n', 1,
     r'^skyvane\.xml:2:9: port: "x9" is not a port number'),
    ("xml-broken", "skyvane.xml", f'<config key="{KEY}">\n<stations>\n</config>\n', 1,
     r"^skyvane\.xml:3:\d+: not well-formed XML"),
    ("toml-port-zero", "skyvane.toml", f'APIKey = "{KEY}"\nPort = 0\nStation = []\n', 1,
     r"^skyvane\.toml:2:1: Port: Key: 'Config\.PromPort' Error:Field validation for 'PromPort' "
     r"failed on the 'gt' tag$"),
    ("toml-interval", "skyvane.toml", f'APIKey = "{KEY}"\nInterval = "1 min"\nStation = []\n', 1,
     r'^skyvane\.toml:2:12: Interval: "1 min" is not a duration'),
    ("missing-id", "skyvane.yaml", f"api_key: {KEY}\nstations:\n  - name: x\n", 1,
     r"^skyvane\.yaml:3:5: stations\[0\]\.station_id: Key: 'Config\.Stations\[0\]\.ID'"),
    ("missing-key", "skyvane.yaml", "stations: []\n", 1,
     r"^skyvane\.yaml: api_key: Key: 'Config\.APIKey' Error:Field validation for 'APIKey' failed"),
    ("mismatched-tls", "skyvane.yaml",
     f"api_key: {KEY}\nstations: []\ntls:\n  enabled: true\n  cert: {TESTDATA}/server.pem\n"
     f"  key: {TESTDATA}/rsa.key\n", 1, r"^skyvane\.yaml:3:1: tls: "),
    ("missing-cert", "skyvane.yaml",
     f"api_key: {KEY}\nstations: []\ntls:\n  enabled: true\n  cert: /nonexistent.pem\n", 1,
     r"^skyvane\.yaml:3:1: tls: open /nonexistent\.pem: no such file or directory$"),
]


@pytest.mark.parametrize("name,fname,text,status,want", BAD, ids=[c[0] for c in BAD])
def test_mistakes_are_located(check, tmp_path, name, fname, text, status, want):
    path = write(tmp_path, fname, text)
    r = run_check(check, ["config", path])
    assert r.returncode == status, r.stderr
    # The lines name the file as given; here relative to its folder.
    r = subprocess.run([check, "config", fname], capture_output=True, text=True, timeout=30,
                       cwd=tmp_path, env=clean_env())
    assert KEY not in r.stdout + r.stderr
    assert re.search(want, r.stderr, re.M), r.stderr


def test_every_malformed_testdata_file_is_reported_without_a_crash(check):
    for f in sorted(os.listdir(TESTDATA)):
        r = run_check(check, ["config", os.path.join(TESTDATA, f)])
        assert r.returncode == 1, f"{f}: {r.stdout}{r.stderr}"
        assert r.stderr.startswith(os.path.join(TESTDATA, f)), r.stderr


# name, text, the warning expected
WARNINGS = [
    ("misspelt-port", "prot: 9131\n", r":\d+:1: warning: prot: unknown key, ignored \(did you mean port\?\)"),
    ("misspelt-interval", "intervall: 1m\n",
     r"warning: intervall: unknown key, ignored \(did you mean interval\?\)"),
    ("duplicate-label", "  - station_id: OTHER\n    name: KXYZ1\n",
     r'warning: stations\[1\]: the label "KXYZ1" is also that of stations\[0\]'),
    ("blank-id", "  - station_id: \"K XY\"\n",
     r'warning: stations\[1\]\.station_id: "K XY" holds blanks or control characters'),
]


@pytest.mark.parametrize("name,extra,want", WARNINGS, ids=[c[0] for c in WARNINGS])
def test_warnings_pass_unless_strict(check, tmp_path, name, extra, want):
    # The extra lines go after the station list, so that station entries join it.
    text = f"api_key: {KEY}\ninterval: 30s\nport: {free_port()}\nstations:\n  - station_id: KXYZ1\n"
    path = write(tmp_path, "skyvane.yaml", text + extra)
    r = run_check(check, ["config", path])
    assert r.returncode == 0, r.stderr
    assert re.search(want, r.stderr), r.stderr
    assert run_check(check, ["config", "--strict", path]).returncode == 1


def test_good_file_prints_what_the_service_understood(check, tmp_path):
    port = free_port()
    path = write(tmp_path, "skyvane.yaml", GOOD_YAML.format(port=port))
    r = run_check(check, ["config", "--strict", path])
    assert r.returncode == 0, r.stderr
    assert f"PromPort: (uint16) {port}," in r.stdout
    assert f"APIKey: (string) (len={len(KEY)}) \"{20 * '*'}\"" in r.stdout
    assert "1 station(s) every 30s: 2880 requests a day" in r.stdout
    assert r.stdout.rstrip().endswith(": OK")


def test_port_held_by_another_process_fails_unless_it_is_the_pid(check, tmp_path):
    port = free_port()
    path = write(tmp_path, "skyvane.yaml", GOOD_YAML.format(port=port))
    holder = subprocess.Popen(
        ["python3", "-c", "import socket,sys\n"
         f"s=socket.socket(socket.AF_INET6); s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
         f"s.bind(('::', {port})); s.listen(); print('up', flush=True); sys.stdin.read()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "up", "the holder did not listen"
        r = run_check(check, ["config", path])
        assert r.returncode == 1
        assert re.search(rf":5:1: port: listen tcp :{port}: bind: address already in use", r.stderr), r.stderr
        r = run_check(check, ["config", "--pid", str(os.getpid()), path])
        assert r.returncode == 1 and "held by a process other than" in r.stderr, r.stderr
        r = run_check(check, ["config", "--pid", str(holder.pid), path])
        assert r.returncode == 0, r.stderr
    finally:
        holder.kill()
        holder.wait(timeout=10)
    # Nothing is left bound: the port is free again for anyone.
    with socket.socket(socket.AF_INET6) as s:
        s.bind(("::", port))


@pytest.mark.parametrize("args", [[], ["nope"], ["config"], ["config", "a", "b"],
                                  ["config", "--pid", "x", "f"], ["config", "--what", "f"],
                                  ["station"]])
def test_usage_errors_exit_2(check, args):
    r = run_check(check, args)
    assert r.returncode == 2
    assert "Usage: skyvane-check" in r.stderr


def test_missing_directory_and_unreadable_files(check, tmp_path):
    r = run_check(check, ["config", str(tmp_path / "absent.yaml")])
    assert r.returncode == 1 and "no such file or directory" in r.stderr
    r = run_check(check, ["config", str(tmp_path)])
    assert r.returncode == 1 and "is a directory" in r.stderr
    path = write(tmp_path, "skyvane.yaml", f"api_key: {KEY}\nstations: []\n")
    os.chmod(path, 0)
    os.chmod(tmp_path, 0o755)
    cmd = [check, "config", path]
    if os.geteuid() == 0:  # root reads every file: check as nobody
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=30, env=clean_env())
    assert r.returncode == 1 and "permission denied" in r.stderr, r.stderr


def station_config(tmp_path, stations):
    lines = "".join(f"  - station_id: {s}\n" for s in stations)
    return write(tmp_path, "skyvane.yaml",
                 f"api_key: {KEY}\nport: {free_port()}\nstations:\n{lines}")


def test_station_values_and_failure_text(check, simulator, tmp_path):
    simulator.set_scenarios({"ok-1": "fixed", "bad-1": "status404"})
    path = station_config(tmp_path, ["ok-1"])
    r = run_check(check, ["station", "-c", path, "ok-1", "bad-1"], env=simulator.env())
    assert r.returncode == 1, r.stdout + r.stderr
    assert re.search(r'^"ok-1": ok in [0-9.]+m?s, station="ok-1"$', r.stdout, re.M), r.stdout
    for name, value in [("thermals_outdoor_temp", "21.5"), ("thermals_outdoor_pressure", "1013.25"),
                        ("thermals_outdoor_solar_radiation", "412.7")]:
        assert f"  {name} {value}\n" in r.stdout
    m = re.search(r'^"bad-1": failed after \S+: (.*)$', r.stdout, re.M)
    assert m, r.stdout
    assert "404" in m.group(1) and "apiKey=********************" in m.group(1), m.group(1)
    assert len(simulator.requests("ok-1")) == 1 and len(simulator.requests("bad-1")) == 1


def test_hanging_station_gives_up_within_the_exchange_bound(check, simulator, tmp_path):
    simulator.set_scenarios({"hang-1": "hang"})
    path = station_config(tmp_path, ["hang-1"])
    start = time.monotonic()
    r = run_check(check, ["station", "-c", path, "hang-1"], env=simulator.env(), timeout=120)
    took = time.monotonic() - start
    assert r.returncode == 1
    assert re.search(r'^"hang-1": failed after 1m0', r.stdout, re.M), r.stdout
    assert took < 75, f"took {took:.0f} s"


# skyvane-check web-config: the loader's decoder of the exporter web configuration file.

def test_web_config_good_file_is_summarised_without_hashes(check, tmp_path):
    from test_web_config import SECRET_2Y
    web = write(tmp_path, "web.yml",
                f"basic_auth_users:\n  alice: {SECRET_2Y}\n"
                "http_server_config:\n  headers:\n    X-Frame-Options: deny\n")
    r = run_check(check, ["web-config", web])
    assert r.returncode == 0, r.stderr
    assert SECRET_2Y not in r.stdout + r.stderr
    assert r.stdout.splitlines() == [f"{web}: TLS off; 1 basic-auth user(s); 1 header(s)",
                                     f"{web}: OK"]
    assert run_check(check, ["web-config", "--quiet", web]).stdout == ""


def test_web_config_every_problem_is_located(check, tmp_path):
    from test_web_config import BAD_FILES
    for name, text, want in BAD_FILES:
        web = write(tmp_path, "web.yml", text)
        r = run_check(check, ["web-config", web])
        assert r.returncode == 1, (name, r.stdout, r.stderr)
        assert want in r.stderr and web in r.stderr, (name, r.stderr)
        assert "plaintext" not in r.stderr, name
    # Two problems in one file: both reported, each with its line.
    web = write(tmp_path, "web.yml", "basic_auth_user:\n  a: b\nhttp_server_config:\n  x: 1\n")
    r = run_check(check, ["web-config", web])
    assert r.returncode == 1
    assert re.search(r"line 1: basic_auth_user: unknown key", r.stderr), r.stderr
    assert re.search(r"line 4: http_server_config\.x: unknown key", r.stderr), r.stderr


@pytest.mark.parametrize("args", [["web-config"], ["web-config", "--bogus", "f"],
                                  ["web-config", "a", "b"]])
def test_web_config_usage_errors_exit_2(check, args):
    assert run_check(check, args).returncode == 2


def test_web_config_missing_file(check, tmp_path):
    r = run_check(check, ["web-config", str(tmp_path / "none.yml")])
    assert r.returncode == 1 and "none.yml" in r.stderr, r.stderr
