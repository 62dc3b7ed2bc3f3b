"""The whole daemon: start, first fetch, scrape, refresh, reload, stop."""
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import free_port
from service_helpers import (curl, gauge, holds_connection, scrape, stop_bound, wait_until,
                             write_yaml_config)
from simulator import TEST_API_KEY, sim

FIXED = sim.FIXED_VALUES


def start(daemon, simulator, cfg, debug=True, extra_env=None):
    args = ["-c", cfg] + (["-d"] if debug else [])
    return daemon(args, env=simulator.env(**(extra_env or {})))


def messages(d):
    return [l.get("message", "") for l in d.logs()]


def test_start_scrape_stop(daemon, simulator, tmp_path):
    port = free_port()
    cfg = write_yaml_config(tmp_path / "c.yaml", port, [("fixed-A", " Backyard "), "ST-1"])
    d = start(daemon, simulator, cfg)
    d.wait_for_port(port)
    status, m = scrape(port)
    assert status == 200
    assert gauge(m, "thermals_outdoor_temp", " Backyard ") == FIXED["temp"]
    assert gauge(m, "thermals_outdoor_solar_radiation", " Backyard ") == FIXED["solarRadiation"]
    assert gauge(m, "thermals_outdoor_humidity", "ST-1") is not None
    assert d.stop(signal.SIGTERM) == 0
    msgs = messages(d)
    assert msgs[0].startswith("SkyVane version ")
    for want in ["Listening for signals...", "Got stop signal: terminated; stopping",
                 "Stopped listening for signals.", "Stopped running.", "Closing main routine.", "Exiting."]:
        assert want in msgs, want
    assert msgs[-1] == "Exiting."
    assert TEST_API_KEY not in d.stderr()


@pytest.mark.parametrize("sig,name", [(signal.SIGINT, "interrupt"), (signal.SIGQUIT, "quit")])
def test_stop_signal_names(daemon, simulator, tmp_path, sig, name):
    port = free_port()
    d = start(daemon, simulator, write_yaml_config(tmp_path / "c.yaml", port, ["ST-1"]))
    d.wait_for_port(port)
    assert d.stop(sig) == 0
    assert f"Got stop signal: {name}; stopping" in messages(d)


def test_refresh_changes_values(daemon, simulator, tmp_path):
    port = free_port()
    d = start(daemon, simulator, write_yaml_config(tmp_path / "c.yaml", port, ["ST-9"], interval="300ms"))
    d.wait_for_port(port)
    first = gauge(scrape(port)[1], "thermals_outdoor_temp", "ST-9")
    wait_until(lambda: gauge(scrape(port)[1], "thermals_outdoor_temp", "ST-9") != first,
               timeout=10, what="a refreshed value")
    ticks = [m for m in messages(d) if m.startswith("Refreshing metrics (")]
    assert ticks, "no tick line"
    assert d.stop() == 0


def test_no_debug_lines_without_debug(daemon, simulator, tmp_path):
    port = free_port()
    d = start(daemon, simulator, write_yaml_config(tmp_path / "c.yaml", port, ["ST-1"]), debug=False)
    d.wait_for_port(port)
    assert d.stop() == 0
    assert [l["level"] for l in d.logs()] == ["info"]


def test_first_fetch_failure_stops_with_status_1(daemon, simulator, tmp_path):
    port = free_port()
    d = start(daemon, simulator, write_yaml_config(tmp_path / "c.yaml", port, ["status404-x"]))
    assert d.proc.wait(timeout=20) == 1
    msgs = messages(d)
    errors = [l for l in d.logs() if l["level"] == "error"]
    assert len(errors) == 1 and errors[0]["message"].startswith("received 404 Not Found on GET ")
    assert "error" not in errors[0]
    assert not any(m.startswith("Got ") for m in msgs)
    assert msgs[-1] == "Exiting."
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()


def test_listen_failure_stops_with_status_1(daemon, simulator, tmp_path):
    busy = socket.socket()
    busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    port = busy.getsockname()[1]
    try:
        d = start(daemon, simulator, write_yaml_config(tmp_path / "c.yaml", port, ["ST-1"]))
        assert d.proc.wait(timeout=20) == 1
        errors = [l["message"] for l in d.logs() if l["level"] == "error"]
        assert errors == [f"listen tcp 127.0.0.1:{port}: bind: address already in use"]
    finally:
        busy.close()


def test_reload_moves_port_while_scraping(daemon, simulator, tmp_path):
    port, port2 = free_port(), free_port()
    cfg = write_yaml_config(tmp_path / "c.yaml", port, ["ST-1"])
    d = start(daemon, simulator, cfg)
    d.wait_for_port(port)
    results = []
    stop = threading.Event()

    def scraper():
        while not stop.is_set() and len(results) < 2000:
            results.append(scrape(port, timeout=5)[0])
    t = threading.Thread(target=scraper)
    t.start()
    # The reload comes while scrapes are going on: after the first has been answered.
    wait_until(lambda: 200 in results, timeout=20, what="a first scrape answered")
    write_yaml_config(tmp_path / "c.yaml", port2, ["ST-1"])
    d.send_signal(signal.SIGHUP)
    d.wait_for_port(port2)
    stop.set()
    t.join(timeout=20)
    assert scrape(port2)[0] == 200
    assert scrape(port)[0] is None  # the old port is closed
    ok = [r for r in results if r == 200]
    assert len(ok) >= 1
    msgs = messages(d)
    assert "Got reload signal: hangup; reloading" in msgs and "Reloaded." in msgs
    assert d.stop() == 0


def _hostile_toml(port):
    # A key of 300,000 parts: the TOML library recursed once per part and overflowed its stack.
    return f'APIKey = "k"\nPort = {port}\nStation = []\n' + ".".join(["a"] * 300000) + " = 1\n"


@pytest.mark.parametrize("breakage", ["garbage", "deleted", "directory", "deep-toml-key", "fifo",
                                      "yaml-flow-sequence", "many-failed-stations"])
def test_broken_file_on_reload_keeps_old_config(daemon, simulator, tmp_path, breakage):
    port = free_port()
    path = tmp_path / "c.yaml"
    cfg = write_yaml_config(path, port, ["ST-1"])
    d = start(daemon, simulator, cfg)
    d.wait_for_port(port)
    writer = None
    if breakage == "garbage":
        path.write_bytes(b"\x00\x01 not a config {[")
        want = "configuration file has unknown/unparseable syntax"
    elif breakage == "deleted":
        path.unlink()
        want = f"open {path}: no such file or directory"
    elif breakage == "directory":
        path.unlink()
        path.mkdir()
        want = f"read {path}: is a directory"
    elif breakage == "deep-toml-key":
        path.write_text(_hostile_toml(port))
        want = f"{path}: toml: line 4: over the limit of 128 parts in one key"
    elif breakage == "fifo":
        # A FIFO whose writer holds it open and never writes.
        path.unlink()
        os.mkfifo(path)
        writer = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        want = f"read {path}: not a regular file"
    elif breakage == "yaml-flow-sequence":
        # An ignored key of a million values: the tree of them once cost 235 times the file.
        path.write_text(f"api_key: k\nport: {port}\nstations: []\nignored: [" + "0," * 1000000 +
                        "0]\n")
        want = f"{path}: yaml: over the limit of 100000 values"
    else:
        # 15,000 stations without an identifier: one validation line each, once a 1 MB log line.
        path.write_text('{"api_key": "k", "port": %d, "stations": [%s]}' %
                        (port, ",".join(["{}"] * 15000)))
        want = None
    d.send_signal(signal.SIGHUP)
    d.wait_for_log(lambda l: l["level"] == "error")
    errors = [l for l in d.logs() if l["level"] == "error"]
    if want is None:
        assert len(errors) == 1
        message = errors[0]["message"]
        assert len(message) <= 4096
        kept = message.count("\n")
        assert message.endswith(f"\n[{15000 - kept} more lines left out]"), message[-200:]
        assert message.startswith("Key: 'Config.Stations[0].ID' Error:")
    else:
        assert [e["message"] for e in errors] == [want]
    if writer is not None:
        os.close(writer)
        path.unlink()
    if breakage == "directory":
        path.rmdir()
    assert scrape(port)[0] == 200
    # A repaired file reloads normally.
    write_yaml_config(path, port, ["ST-1", "ST-2"])
    d.send_signal(signal.SIGHUP)
    wait_until(lambda: gauge(scrape(port)[1] or {}, "thermals_outdoor_temp", "ST-2") is None and
               "Reloaded." in messages(d), what="second reload")
    assert d.stop() == 0


@pytest.mark.parametrize("hostile", ["fifo", "deep-toml-key"])
def test_hostile_file_at_start_fails_at_once(daemon, simulator, tmp_path, hostile):
    path = tmp_path / "c.conf"
    writer = None
    if hostile == "fifo":
        os.mkfifo(path)
        writer = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        want = f"read {path}: not a regular file"
    else:
        path.write_text(_hostile_toml(free_port()))
        want = f"{path}: toml: line 4: over the limit of 128 parts in one key"
    try:
        d = start(daemon, simulator, str(path), debug=False)
        assert d.proc.wait(timeout=30) == 1
    finally:
        if writer is not None:
            os.close(writer)
    fatal = [l for l in d.logs() if l["level"] == "fatal"]
    assert len(fatal) == 1
    assert fatal[0]["error"] == want
    assert fatal[0]["message"] == f"failed to parse config '{path}': {want}"


def test_sighup_burst_keeps_serving(daemon, simulator, tmp_path):
    port = free_port()
    path = tmp_path / "c.yaml"
    d = start(daemon, simulator, write_yaml_config(path, port, ["ST-1"]))
    d.wait_for_port(port)
    for _ in range(50):
        d.send_signal(signal.SIGHUP)
    # The burst has been taken in once a reload that read the file after its last signal is
    # seen: a file that names one more station, then one more signal. Signals still pending or
    # queued for the control loop merge into one reload, which reads the file after the change.
    write_yaml_config(path, port, ["ST-1", "ST-2"])
    d.send_signal(signal.SIGHUP)
    wait_until(lambda: ("skyvane_station_requests_total", '{station="ST-2"}') in scrape(port)[1],
               timeout=20, what="the reload after the burst")
    assert d.proc.poll() is None
    assert scrape(port)[0] == 200
    assert d.stop() == 0


def test_stop_during_never_answering_first_fetch_is_bounded(daemon, simulator, tmp_path, build_dir):
    port = free_port()
    d = start(daemon, simulator, write_yaml_config(tmp_path / "c.yaml", port, ["hang-1"]))
    d.wait_for_log(lambda l: l.get("message") == "Listening for signals...")
    # The first fetch is waiting on the service that never answers.
    wait_until(lambda: simulator.requests("hang-1"), timeout=20, what="the first fetch's request")
    t0 = time.monotonic()
    d.send_signal(signal.SIGTERM)
    assert d.proc.wait(timeout=30) == 0
    took = time.monotonic() - t0
    # A stop gives the running fetch its wait, then cuts it: the first fetch is no exception.
    assert took < stop_bound(build_dir, fetch_hangs=True), f"stop took {took:.1f} s"


def test_stop_with_slowloris_client_is_bounded(daemon, simulator, tmp_path, build_dir):
    port = free_port()
    d = start(daemon, simulator, write_yaml_config(tmp_path / "c.yaml", port, ["ST-1"]))
    d.wait_for_port(port)
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")  # never finished
        # The endpoint is reading the half-sent request, not just queueing the connection.
        wait_until(lambda: holds_connection(d.proc.pid, s), timeout=20,
                   what="the endpoint accepting the connection")
        t0 = time.monotonic()
        d.send_signal(signal.SIGTERM)
        assert d.proc.wait(timeout=30) == 0
    finally:
        s.close()
    took = time.monotonic() - t0
    assert took < stop_bound(build_dir), f"stop took {took:.1f} s"


def test_stop_during_scrapes_finishes_them(daemon, simulator, tmp_path):
    port = free_port()
    stations = [f"ST-{i}" for i in range(300)]
    d = start(daemon, simulator, write_yaml_config(tmp_path / "c.yaml", port, stations), debug=False)
    d.wait_for_port(port, timeout=60)
    results = []
    served = threading.Event()

    def scraper():
        for _ in range(200):
            st, _ = scrape(port, timeout=10)
            results.append(st)
            if st == 200:
                served.set()
            if st is None:
                return
    threads = [threading.Thread(target=scraper) for _ in range(4)]
    for t in threads:
        t.start()
    # The stop comes while scrapes are going on: after the first has been answered.
    assert served.wait(timeout=20), "no scrape was answered"
    d.send_signal(signal.SIGTERM)
    for t in threads:
        t.join(timeout=30)
    assert d.proc.wait(timeout=30) == 0
    # Every scrape either completed whole or found the port closed; none was cut off.
    assert all(r in (200, None) for r in results)
    assert results.count(200) >= 1


NOTIFY_WRAPPER = r"""
set -e
mount -t tmpfs tmpfs /run/systemd
mkdir /run/systemd/system
exec "$@"
"""


@pytest.fixture
def notify_socket(tmp_path):
    path = str(tmp_path / "notify.sock")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    s.settimeout(0.2)
    yield path, s
    s.close()


def drain(sock, until, timeout=15):
    got = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            got.append(sock.recv(4096).decode())
        except socket.timeout:
            pass
        if until(got):
            return got
    raise AssertionError(f"notifications seen: {got}")


def _spawn_wrapped(daemon, skyvane, cfg, env):
    """Runs the binary in a private mount namespace where /run/systemd/system exists."""
    from conftest import Daemon
    return Daemon(["unshare", "-m", "--propagation", "private", "sh", "-c", NOTIFY_WRAPPER, "sh",
                   skyvane, "-d", "-c", cfg], env, cfg + ".stderr")


def test_systemd_notifications(skyvane, daemon, simulator, tmp_path, notify_socket):
    if os.geteuid() != 0:
        pytest.fail("needs root for a private mount namespace (run the tests as root, as CI does)")
    sock_path, sock = notify_socket
    port = free_port()
    path = tmp_path / "c.yaml"
    cfg = write_yaml_config(path, port, ["ST-1"])
    d = _spawn_wrapped(daemon, skyvane, cfg, simulator.env(NOTIFY_SOCKET=sock_path))
    try:
        drain(sock, lambda g: "READY=1" in g)
        d.wait_for_port(port)
        # An unchanged file: reloading then ready, listener untouched.
        d.send_signal(signal.SIGHUP)
        got = drain(sock, lambda g: g.count("READY=1") >= 1 and any(x.startswith("RELOADING=1\n") for x in g))
        reloading = [x for x in got if x.startswith("RELOADING=1")][0]
        assert reloading.split("\n")[1].startswith("MONOTONIC_USEC=")
        assert int(reloading.split("=")[-1]) > 0
        # A broken file: the manager still hears READY=1 after RELOADING=1.
        path.write_text("{{{{ not valid")
        d.send_signal(signal.SIGHUP)
        got = drain(sock, lambda g: any(x.startswith("RELOADING=1") for x in g) and "READY=1" in g)
        assert d.stop() == 0
        drain(sock, lambda g: "STOPPING=1" in g, timeout=5)
        msgs = messages(d)
        assert "Alerting reload to systemd" in msgs and "Alerting ready to systemd" in msgs
        assert "Alerting stop to systemd" in msgs
    finally:
        d.kill()


def test_no_alerting_lines_without_systemd_dir(daemon, simulator, tmp_path):
    if os.path.isdir("/run/systemd/system"):
        pytest.skip("this machine runs under systemd")
    port = free_port()
    d = start(daemon, simulator, write_yaml_config(tmp_path / "c.yaml", port, ["ST-1"]))
    d.wait_for_port(port)
    d.send_signal(signal.SIGHUP)
    d.wait_for_log(lambda l: l.get("message") == "Reloaded.")
    assert d.stop() == 0
    assert not any(m.startswith("Alerting") for m in messages(d))
