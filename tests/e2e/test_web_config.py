"""The exporter web configuration file (`web_config_file`): basic authentication, client
certificates, TLS settings and answer headers, proven with curl and a real Prometheus."""
import base64
import json
import shutil
import signal
import socket
import subprocess
import urllib.request

import pytest

from conftest import free_port
from service_helpers import curl, read_answer, wait_until, write_yaml_config

# bcrypt hashes of "secret" ($2y$ as htpasswd writes it, and $2b$) and of "other".
SECRET_2Y = "$2y$05$abcdefghijklmnopqrstuuOQiyCxlgf/oeuTqixKmWdcYUh4Hjl0a"
SECRET_2B = "$2b$10$JMVfFQ8JeZiDYi0LDI9OaOQkjXh89T2tNevWbrvw2uzeJrP4rqrbS"
OTHER_2Y = "$2y$10$ABCDEFGHIJKLMNOPQRSTUuf9t3xsP0GNHKJFldZE5Geebv397ZfLe"


def openssl(*args, stdin=None):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30, input=stdin)


class Pki:
    """A CA, a server certificate for localhost and client certificates, in `folder`."""

    def __init__(self, folder, name="ca"):
        self.folder = folder
        self.ca_key, self.ca = str(folder / f"{name}.key"), str(folder / f"{name}.crt")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", self.ca_key, "-out", self.ca, "-days", "2", "-subj", f"/CN={name}",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.name = name

    def issue(self, cn, san, usage):
        key, csr, crt = (str(self.folder / f"{self.name}-{cn}.{ext}") for ext in ("key", "csr", "crt"))
        ext = self.folder / f"{self.name}-{cn}.ext"
        ext.write_text(f"subjectAltName={san}\nextendedKeyUsage={usage}\n")
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", csr, "-subj", f"/CN={cn}")
        openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.ca_key, "-CAcreateserial",
                "-out", crt, "-days", "2", "-extfile", str(ext))
        return crt, key


@pytest.fixture
def pki(tmp_path):
    if shutil.which("openssl") is None:
        pytest.fail("openssl is not installed (scripts/install-deps.sh)")
    folder = tmp_path / "pki"
    folder.mkdir()
    ours, other = Pki(folder, "ca"), Pki(folder, "otherca")
    server = ours.issue("localhost", "DNS:localhost,IP:127.0.0.1", "serverAuth")
    client = ours.issue("scraper", "DNS:scraper.example,URI:spiffe://lab/prometheus", "clientAuth")
    stranger = ours.issue("stranger", "DNS:stranger.example", "clientAuth")
    foreign = other.issue("scraper", "DNS:scraper.example", "clientAuth")
    return {"ca": ours.ca, "server": server, "client": client, "stranger": stranger,
            "foreign": foreign, "other_ca": other.ca}


def start(daemon, simulator, tmp_path, web_text, extra=""):
    port = free_port()
    web = tmp_path / "web.yml"
    web.write_text(web_text)
    cfg = write_yaml_config(tmp_path / "c.yaml", port, [("fixed-A", "Garden")],
                            extra=f"web_config_file: {web}\n{extra}")
    d = daemon(["-c", cfg], env=simulator.env())
    d.wait_for_port(port)
    return d, port, web


def auth(user, password):
    return "Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


BASIC = f"basic_auth_users:\n  alice: {SECRET_2Y}\n  bob: {SECRET_2B}\n"


def test_basic_auth_table(daemon, simulator, tmp_path):
    headers = ("http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
               "    Strict-Transport-Security: max-age=31536000\n"
               "    Content-Security-Policy: \"default-src 'none'\"\n")
    d, port, _ = start(daemon, simulator, tmp_path, BASIC + headers)
    url = f"http://127.0.0.1:{port}/metrics"
    cases = [
        ("no credentials", [], 401),
        ("wrong user", ["-H", auth("mallory", "secret")], 401),
        ("wrong password", ["-H", auth("alice", "nope")], 401),
        ("right credentials ($2y$)", ["-u", "alice:secret"], 200),
        ("right credentials ($2b$)", ["-u", "bob:secret"], 200),
        ("again, remembered", ["-u", "alice:secret"], 200),
        ("HEAD without credentials", ["-I"], 401),
        ("HEAD with credentials", ["-I", "-u", "alice:secret"], 200),
        ("not Basic", ["-H", "Authorization: Bearer abc"], 401),
        ("bad base64", ["-H", "Authorization: Basic !!!!"], 401),
        ("no colon", ["-H", "Authorization: Basic " + base64.b64encode(b"alice").decode()], 401),
        ("over-long", ["-H", "Authorization: Basic " + "QUFB" * 2000], 401),
    ]
    for name, args, want in cases:
        status, head, body = curl(url, *args)
        assert status == want, f"{name}: {status}\n{head}"
        assert "X-Frame-Options: deny" in head, name
        assert "Strict-Transport-Security: max-age=31536000" in head, name
        if want == 401:
            assert "WWW-Authenticate: Basic" in head, name
            assert b"thermals_outdoor_temp" not in body, name
        elif "-I" not in args:
            assert b'thermals_outdoor_temp{station="Garden"}' in body, name
    # Other routes are guarded too, and keep their own answers once admitted.
    assert curl(f"http://127.0.0.1:{port}/nothing")[0] == 401
    assert curl(f"http://127.0.0.1:{port}/nothing", "-u", "alice:secret")[0] == 404
    # Nothing the clients sent as a password reaches the log.
    for secret in ("secret", "nope", "QUFB"):
        assert secret not in d.stderr()
    assert d.stop() == 0


def test_connection_stays_usable_after_refusals(daemon, simulator, tmp_path):
    d, port, _ = start(daemon, simulator, tmp_path, BASIC)
    good = base64.b64encode(b"alice:secret")
    requests = [b"Authorization: Basic %%%%", b"Authorization: Digest x", b"Authorization: Basic",
                b"Authorization: Basic " + base64.b64encode(b"alice:nope"),
                b"Authorization: Basic " + good]
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        f = s.makefile("rb")
        for i, h in enumerate(requests):
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + h + b"\r\n\r\n")
            want = 200 if i == len(requests) - 1 else 401
            assert read_answer(f) == want, h
    assert d.stop() == 0


def test_client_certificates_table(daemon, simulator, tmp_path, pki):
    crt, key = pki["server"]
    web = ("tls_server_config:\n"
           f"  cert_file: {crt}\n  key_file: {key}\n"
           "  client_auth_type: RequireAndVerifyClientCert\n"
           "  client_ca_file: pki/ca.crt\n"  # relative to the web configuration's folder
           "  client_allowed_sans: [scraper.example]\n"
           "  min_version: TLS12\n  max_version: TLS13\n"
           "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n"
           "  curve_preferences: [CurveP256, X25519]\n")
    d, port, _ = start(daemon, simulator, tmp_path, web)
    url = f"https://localhost:{port}/metrics"
    base = ["--cacert", pki["ca"], "--resolve", f"localhost:{port}:127.0.0.1"]
    c_crt, c_key = pki["client"]
    s_crt, s_key = pki["stranger"]
    f_crt, f_key = pki["foreign"]
    cases = [
        ("right CA", ["--cert", c_crt, "--key", c_key], 200),
        ("right CA, TLS 1.2", ["--cert", c_crt, "--key", c_key, "--tls-max", "1.2"], 200),
        ("other CA", ["--cert", f_crt, "--key", f_key], None),
        ("no certificate", [], None),
        ("name not allowed", ["--cert", s_crt, "--key", s_key], None),
        ("TLS 1.1", ["--cert", c_crt, "--key", c_key, "--tlsv1.1", "--tls-max", "1.1"], None),
        ("cipher not offered", ["--cert", c_crt, "--key", c_key, "--tls-max", "1.2",
                                "--ciphers", "ECDHE-ECDSA-AES256-GCM-SHA384"], None),
    ]
    for name, args, want in cases:
        status, head, _ = curl(url, *base, *args, timeout=5)
        assert status == want, f"{name}: {status} {head}"
    assert "TLS handshake error" in d.stderr()
    assert d.stop() == 0


@pytest.mark.parametrize("mode,without,foreign", [
    ("NoClientCert", 200, 200),
    ("RequestClientCert", 200, 200),
    ("RequireAnyClientCert", None, 200),
    ("VerifyClientCertIfGiven", 200, None),
])
def test_other_client_auth_types(daemon, simulator, tmp_path, pki, mode, without, foreign):
    crt, key = pki["server"]
    ca = f"  client_ca_file: {pki['ca']}\n" if mode != "NoClientCert" else ""
    web = f"tls_server_config:\n  cert_file: {crt}\n  key_file: {key}\n  client_auth_type: {mode}\n{ca}"
    d, port, _ = start(daemon, simulator, tmp_path, web)
    url = f"https://localhost:{port}/metrics"
    base = ["--cacert", pki["ca"], "--resolve", f"localhost:{port}:127.0.0.1"]
    f_crt, f_key = pki["foreign"]
    assert curl(url, *base, timeout=5)[0] == without
    assert curl(url, *base, "--cert", f_crt, "--key", f_key, timeout=5)[0] == foreign
    assert d.stop() == 0


BAD_FILES = [
    ("unknown key", "tls_server_config:\n  cert_fil: x\n", "tls_server_config.cert_fil: unknown key"),
    ("unknown top key", "basic_auth_user:\n  a: b\n", "basic_auth_user: unknown key"),
    ("not bcrypt", "basic_auth_users:\n  alice: plaintext\n", "basic_auth_users.alice: not a bcrypt hash"),
    ("not yaml", "basic_auth_users: [\n", "not YAML"),
    ("bad version", "tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS14\n",
     "tls_server_config.min_version: unknown TLS version"),
    ("header not allowed", "http_server_config:\n  headers:\n    X-Powered-By: me\n",
     "http_server_config.headers.X-Powered-By"),
    ("header value", "http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
     "http_server_config.headers.X-Frame-Options"),
]


@pytest.mark.parametrize("name,text,want", BAD_FILES, ids=[c[0] for c in BAD_FILES])
def test_bad_file_fails_start_with_one_line(run, tmp_path, name, text, want):
    web = tmp_path / "web.yml"
    web.write_text(text)
    cfg = write_yaml_config(tmp_path / "c.yaml", free_port(), ["fixed-A"],
                            extra=f"web_config_file: {web}\n")
    res = run(["-c", cfg])
    assert res.status == 1
    lines = [l for l in res.stderr.splitlines() if l.strip()]
    assert len(lines) == 2, lines  # the version line, then the one fatal line
    fatal = json.loads(lines[-1])
    assert fatal["level"] == "fatal"
    assert str(web) in fatal["error"] and want in fatal["error"], fatal


def test_missing_file_and_empty_ca_fail_start(run, tmp_path, pki):
    missing = tmp_path / "absent.yml"
    cfg = write_yaml_config(tmp_path / "c.yaml", free_port(), ["fixed-A"],
                            extra=f"web_config_file: {missing}\n")
    res = run(["-c", cfg])
    assert res.status == 1 and f"web config {missing}: open {missing}" in res.stderr
    empty = tmp_path / "empty-ca.pem"
    empty.write_text("no certificate here\n")
    crt, key = pki["server"]
    web = tmp_path / "web.yml"
    web.write_text(f"tls_server_config:\n  cert_file: {crt}\n  key_file: {key}\n"
                   f"  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: {empty}\n")
    cfg = write_yaml_config(tmp_path / "c.yaml", free_port(), ["fixed-A"],
                            extra=f"web_config_file: {web}\n")
    res = run(["-c", cfg])
    assert res.status == 1
    assert "tls_server_config.client_ca_file: holds no certificate" in res.stderr


def test_web_tls_beside_own_tls_block_fails(run, tmp_path, pki):
    crt, key = pki["server"]
    web = tmp_path / "web.yml"
    web.write_text(f"tls_server_config:\n  cert_file: {crt}\n  key_file: {key}\n")
    cfg = write_yaml_config(tmp_path / "c.yaml", free_port(), ["fixed-A"],
                            extra=f"web_config_file: {web}\ntls:\n  enabled: true\n  cert: {crt}\n  key: {key}\n")
    res = run(["-c", cfg])
    assert res.status == 1 and "own tls block" in res.stderr


def test_reload_takes_changed_file_and_keeps_running_on_a_bad_one(daemon, simulator, tmp_path):
    d, port, web = start(daemon, simulator, tmp_path, BASIC)
    url = f"http://127.0.0.1:{port}/metrics"
    assert curl(url, "-u", "alice:secret")[0] == 200
    # Same path, new content: a change (alice now has another password).
    web.write_text(f"basic_auth_users:\n  alice: {OTHER_2Y}\n")
    d.send_signal(signal.SIGHUP)
    wait_until(lambda: curl(url, "-u", "alice:other")[0] == 200, timeout=20, what="new password")
    assert curl(url, "-u", "alice:secret")[0] == 401
    # A broken file: the reload fails, logs why, and the running rules stay.
    web.write_text("basic_auth_users:\n  alice: not-a-hash\n")
    d.send_signal(signal.SIGHUP)
    d.wait_for_log(lambda l: l["level"] == "error")
    err = [l["message"] for l in d.logs() if l["level"] == "error"][0]
    assert str(web) in err and "basic_auth_users.alice" in err
    assert curl(url, "-u", "alice:other")[0] == 200
    assert d.stop() == 0


def prometheus(tmp_path, scrape_config):
    if shutil.which("prometheus") is None:
        pytest.fail("prometheus is not installed: scripts/install-deps.sh installs it")
    prom_port = free_port()
    (tmp_path / "prom.yml").write_text(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n" + scrape_config)
    log = open(tmp_path / "prom.log", "wb")
    proc = subprocess.Popen(["prometheus", f"--config.file={tmp_path / 'prom.yml'}",
                             f"--storage.tsdb.path={tmp_path / 'data'}",
                             f"--web.listen-address=127.0.0.1:{prom_port}"],
                            stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    return proc, prom_port, log


def targets(prom_port):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(f"http://127.0.0.1:{prom_port}/api/v1/targets", timeout=5) as r:
            return {t["labels"]["job"]: t for t in json.load(r)["data"]["activeTargets"]}
    except OSError:
        return {}


def test_real_prometheus_with_basic_auth_and_client_certificates(daemon, simulator, tmp_path, pki):
    crt, key = pki["server"]
    c_crt, c_key = pki["client"]
    web = (f"tls_server_config:\n  cert_file: {crt}\n  key_file: {key}\n"
           f"  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: {pki['ca']}\n" + BASIC)
    d, port, _ = start(daemon, simulator, tmp_path, web)
    tls = (f"    scheme: https\n    tls_config:\n      ca_file: {pki['ca']}\n"
           f"      cert_file: {c_crt}\n      key_file: {c_key}\n      server_name: localhost\n")
    jobs = ""
    for job, password in (("right", "secret"), ("wrong", "nope")):
        jobs += (f"  - job_name: {job}\n{tls}    basic_auth:\n      username: alice\n"
                 f"      password: {password}\n    static_configs:\n      - targets: ['127.0.0.1:{port}']\n")
    proc, prom_port, log = prometheus(tmp_path, jobs)
    try:
        def scraped():
            t = targets(prom_port)
            ok = all(j in t and t[j]["health"] != "unknown" for j in ("right", "wrong"))
            return t if ok else None
        t = wait_until(scraped, timeout=60, interval=0.5, what="Prometheus to scrape both jobs")
        assert t["right"]["health"] == "up", t["right"]
        assert t["wrong"]["health"] == "down"
        assert "401" in t["wrong"]["lastError"], t["wrong"]["lastError"]
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        log.close()
    assert d.stop() == 0


def test_reload_adds_and_removes_the_web_configuration(daemon, simulator, tmp_path):
    port = free_port()
    path = tmp_path / "c.yaml"
    write_yaml_config(path, port, ["fixed-A"])
    d = daemon(["-c", str(path)], env=simulator.env())
    d.wait_for_port(port)
    url = f"http://127.0.0.1:{port}/metrics"
    status, head, _ = curl(url)
    assert status == 200 and "WWW-Authenticate" not in head
    web = tmp_path / "web.yml"
    web.write_text(BASIC)
    write_yaml_config(path, port, ["fixed-A"], extra=f"web_config_file: {web}\n")
    d.send_signal(signal.SIGHUP)
    wait_until(lambda: curl(url)[0] == 401, timeout=20, what="credentials asked for")
    assert curl(url, "-u", "bob:secret")[0] == 200
    write_yaml_config(path, port, ["fixed-A"])
    d.send_signal(signal.SIGHUP)
    wait_until(lambda: curl(url)[0] == 200, timeout=20, what="open again")
    assert d.stop() == 0
