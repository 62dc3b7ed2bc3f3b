"""The metrics endpoint of the running daemon with real clients: curl, promtool, Prometheus."""
import json
import os
import shutil
import signal
import socket
import subprocess
import time
import urllib.request

import pytest

from conftest import free_port, plain_lines
from service_helpers import curl, gauge, parse_metrics, scrape, wait_until, write_yaml_config


@pytest.fixture
def running(daemon, simulator, tmp_path):
    port = free_port()
    cfg = write_yaml_config(tmp_path / "c.yaml", port, [("fixed-A", "Garden"), "ST-1"])
    d = daemon(["-c", cfg], env=simulator.env())
    d.wait_for_port(port)
    yield d, port
    d.stop()


def test_exposition_headers_order_and_counters(running):
    d, port = running
    status, head, body = curl(f"http://127.0.0.1:{port}/metrics")
    assert status == 200
    assert "Content-Type: text/plain; version=0.0.4; charset=utf-8; escaping=underscores" in head
    text = body.decode()
    names = [l.split()[2] for l in text.splitlines() if l.startswith("# HELP ")]
    assert names == sorted(names)
    assert "thermals_outdoor_temp" in names and "process_cpu_seconds_total" in names
    m = parse_metrics(text)
    assert m[("scrapio_metric_handler_requests_in_flight", "")] == 1
    for code in ("200", "500", "503"):
        assert m[("scrapio_metric_handler_requests_total", f'{{code="{code}"}}')] == 0
    assert gauge(m, "thermals_outdoor_temp", "Garden") == 21.5
    m2 = scrape(port)[1]
    assert m2[("scrapio_metric_handler_requests_total", '{code="200"}')] == 1


def test_promtool_accepts_exposition(running):
    d, port = running
    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.fail("promtool is not installed: scripts/install-deps.sh installs it with the prometheus package")
    _, _, body = curl(f"http://127.0.0.1:{port}/metrics")
    r = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr


ROUTES = [
    # method, target, status, body
    ("GET", "/", 404, b"404 page not found\n"),
    ("GET", "/metrics/", 404, b"404 page not found\n"),
    ("POST", "/metrics", 405, b"Method Not Allowed\n"),
]


@pytest.mark.parametrize("method,target,status,body", ROUTES)
def test_routes(running, method, target, status, body):
    d, port = running
    st, head, got = curl(f"http://127.0.0.1:{port}{target}", "-X", method)
    assert (st, got) == (status, body)
    assert "X-Content-Type-Options: nosniff" in head
    if status == 405:
        assert "Allow: GET, HEAD" in head


def test_gzip_and_head(running):
    d, port = running
    st, head, body = curl(f"http://127.0.0.1:{port}/metrics", "-H", "Accept-Encoding: gzip")
    assert st == 200 and "Content-Encoding: gzip" in head and body[:2] == b"\x1f\x8b"
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ") and body == b""
    st, head, _ = curl(f"http://127.0.0.1:{port}//metrics")
    assert st == 301 and "Location: /metrics" in head


def test_real_prometheus_scrapes(running, tmp_path):
    if shutil.which("prometheus") is None:
        pytest.fail("prometheus is not installed: scripts/install-deps.sh installs it")
    d, port = running
    prom_port = free_port()
    (tmp_path / "prom.yml").write_text(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: skyvane\n    static_configs:\n"
        f"      - targets: ['127.0.0.1:{port}']\n")
    log = open(tmp_path / "prom.log", "wb")
    prom = subprocess.Popen(["prometheus", f"--config.file={tmp_path / 'prom.yml'}",
                             f"--storage.tsdb.path={tmp_path / 'data'}",
                             f"--web.listen-address=127.0.0.1:{prom_port}"],
                            stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def query(q):
        url = f"http://127.0.0.1:{prom_port}/api/v1/query?query={urllib.request.quote(q)}"
        try:
            with opener.open(url, timeout=5) as r:
                return json.load(r)["data"]["result"]
        except OSError:
            return None
    try:
        res = wait_until(lambda: query('thermals_outdoor_temp{station="Garden"}'), timeout=60,
                         interval=0.5, what="Prometheus to store a sample")
        assert float(res[0]["value"][1]) == 21.5
        up = wait_until(lambda: query('up{job="skyvane"}'), timeout=30, interval=0.5, what="up")
        assert up[0]["value"][1] == "1"
    finally:
        prom.terminate()
        prom.wait(timeout=30)
        log.close()


def make_cert(tmp_path, name="localhost"):
    key, crt = tmp_path / f"{name}.key", tmp_path / f"{name}.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", str(key), "-out", str(crt), "-days", "2", "-subj", f"/CN={name}",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=30)
    return str(crt), str(key)


def test_reload_enables_tls(daemon, simulator, tmp_path):
    port = free_port()
    path = tmp_path / "c.yaml"
    write_yaml_config(path, port, ["fixed-B"])
    d = daemon(["-c", str(path)], env=simulator.env())
    d.wait_for_port(port)
    assert scrape(port)[0] == 200
    crt, key = make_cert(tmp_path)
    write_yaml_config(path, port, ["fixed-B"], extra=f"tls:\n  enabled: true\n  cert: {crt}\n  key: {key}\n")
    d.send_signal(signal.SIGHUP)

    def https_ok():
        st, _, body = curl(f"https://127.0.0.1:{port}/metrics", "--cacert", crt, timeout=5)
        return st == 200 and b"thermals_outdoor_temp" in body
    wait_until(https_ok, timeout=20, what="HTTPS on the same port")
    # TLS 1.2 and 1.3 are served; 1.1 is refused.
    assert curl(f"https://127.0.0.1:{port}/metrics", "--cacert", crt, "--tlsv1.2", "--tls-max", "1.2")[0] == 200
    assert curl(f"https://127.0.0.1:{port}/metrics", "--cacert", crt, "--tlsv1.3")[0] == 200
    assert curl(f"https://127.0.0.1:{port}/metrics", "--cacert", crt, "--tlsv1.1", "--tls-max", "1.1")[0] is None
    # Plain HTTP on the TLS port: the fixed 400 answer and one handshake line.
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    assert data == b"HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"
    wait_until(lambda: any("client sent an HTTP request to an HTTPS server" in l
                           for l in plain_lines(d.stderr())), what="handshake log line")
    line = [l for l in plain_lines(d.stderr()) if "HTTPS server" in l][0]
    assert " http: TLS handshake error from 127.0.0.1:" in line
    assert d.stop() == 0


def test_mismatched_tls_pair_on_reload_keeps_serving(daemon, simulator, tmp_path):
    port = free_port()
    path = tmp_path / "c.yaml"
    crt, key = make_cert(tmp_path)
    other_crt, other_key = make_cert(tmp_path, "other")
    tls = f"tls:\n  enabled: true\n  cert: {crt}\n  key: {key}\n"
    write_yaml_config(path, port, ["fixed-C"], extra=tls)
    d = daemon(["-c", str(path)], env=simulator.env())
    d.wait_for_port(port)
    assert curl(f"https://127.0.0.1:{port}/metrics", "--cacert", crt)[0] == 200
    # The certificate file now belongs to another key: the reload fails, the old pair serves on.
    shutil.copy(other_crt, crt)
    d.send_signal(signal.SIGHUP)
    d.wait_for_log(lambda l: l["level"] == "error")
    errors = [l["message"] for l in d.logs() if l["level"] == "error"]
    assert len(errors) == 1 and errors[0]
    assert curl(f"https://127.0.0.1:{port}/metrics", "--cacert", other_crt)[0] is None
    assert d.stop() == 0
