"""Stop, reload and memory under a hostile observation service and hostile scrapers."""
import os
import signal
import socket
import subprocess
import time

import pytest

from conftest import free_port
from service_helpers import (RELOAD_BOUND, STOP_FETCH_WAIT, gauge, holds_connection, sanitized, scrape,
                             stop_bound, wait_until, write_yaml_config)

# The refresh interval of the tests whose refresh hangs, in seconds.
INTERVAL = 2.0
# The delays of the simulator's "slow2" and "slow8" answers.
SLOW2, SLOW8 = 2.0, 8.0
# How long after a dropped answer was due the test watches for it to change a value. Nothing is
# to happen, so no event can end the watch.
LATE_ANSWER_WATCH = 1.5


def scale(build_dir, n):
    """Station counts: the full figure in the normal build, a tenth under the sanitizers."""
    return max(10, n // 10) if sanitized(build_dir) else n


def start(daemon, simulator, cfg, debug=True, extra_env=None):
    return daemon(["-c", cfg] + (["-d"] if debug else []), env=simulator.env(**(extra_env or {})))


def messages(d):
    return [l.get("message", "") for l in d.logs()]


def status_field(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split()[1]
    raise AssertionError(f"{key} not in /proc/{pid}/status")


def status_kib(pid, key):
    return int(status_field(pid, key))


def signal_pending(pid, sig):
    """Whether `sig` waits, blocked, in the process's shared pending set."""
    mask = status_field(pid, "ShdPnd")
    return bool(int(mask, 16) >> (int(sig) - 1) & 1)


def requests_given(simulator, scenario, station=None):
    """The requests the simulator answered (or holds) with `scenario`."""
    return [r for r in simulator.requests(station) if r["scenario"] == scenario]


def hang_refresh(d, simulator, stations, scenario="hang"):
    """Turns every station's answer to `scenario` and waits until a refresh is waiting on them.
    Returns the requests seen so far that got the new answer (the held ones): the refresh that
    was running when the answers changed may still take in answers sent before the change, but
    never for a held station, whose one request of this refresh is held."""
    simulator.clear_requests()
    simulator.set_scenarios({s: scenario for s in stations})
    # A refresh now waits on requests that hang: the one that was running when the answers
    # changed, or the next one.
    return wait_until(lambda: requests_given(simulator, scenario), timeout=30,
                      what="requests of the hung refresh")


def wait_accepted(d, socks):
    """Waits until the endpoint has accepted every one of `socks` (not merely the kernel)."""
    wait_until(lambda: all(holds_connection(d.proc.pid, s) for s in socks), timeout=30,
               what="the endpoint accepting the connections")


def slowloris(port, count=5):
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")  # never finished
        socks.append(s)
    return socks


@pytest.mark.parametrize("loris", [False, True], ids=["hung-service", "hung-service-and-slowloris"])
def test_stop_during_hung_refresh_is_bounded(daemon, simulator, tmp_path, build_dir, loris):
    port = free_port()
    stations = [f"ST-{i}" for i in range(scale(build_dir, 1000))]
    d = start(daemon, simulator, write_yaml_config(tmp_path / "c.yaml", port, stations, interval="2s"))
    d.wait_for_port(port, timeout=120)
    hang_refresh(d, simulator, stations)
    hung_at = time.monotonic()
    socks = slowloris(port) if loris else []
    try:
        wait_accepted(d, socks)
        # The hung fetch began before its requests were seen, and the next tick is due at most
        # one interval after a fetch began: one interval after the hang was seen, a tick has
        # fallen due while the fetch hangs. It must start nothing, now or after the stop; a tick
        # not taken leaves no trace to wait for, so the interval is waited out.
        time.sleep(max(0.0, hung_at + INTERVAL - time.monotonic()))
        t0 = time.monotonic()
        d.send_signal(signal.SIGTERM)
        assert d.proc.wait(timeout=60) == 0
        took = time.monotonic() - t0
    finally:
        for s in socks:
            s.close()
    # The hung fetch is given its time, then cut; the endpoint's grace follows only for a scraper
    # that holds a connection.
    assert STOP_FETCH_WAIT - 0.5 <= took < stop_bound(build_dir, fetch_hangs=True), f"stop took {took:.1f} s"
    msgs = messages(d)
    stop_at = msgs.index("Got stop signal: terminated; stopping")
    assert not any(m.startswith("Refreshing metrics (") for m in msgs[stop_at:]), msgs[stop_at:]
    assert msgs[-1] == "Exiting.", msgs[stop_at:]
    # The requests cut short by the stop are no failures to report.
    errors = [l["message"][:300] for l in d.logs() if l["level"] == "error"]
    assert not errors, errors


def test_ticks_wait_for_a_running_fetch(daemon, simulator, tmp_path):
    port = free_port()
    stations = ["ST-1", "ST-2"]
    d = start(daemon, simulator, write_yaml_config(tmp_path / "c.yaml", port, stations, interval="200ms"))
    d.wait_for_port(port)
    simulator.clear_requests()
    simulator.set_scenarios({s: "slow2" for s in stations})  # answers come after 2 s
    wanted = 3
    seen = wait_until(lambda: (lambda r: r if len(r) >= wanted else None)(
                      requests_given(simulator, "slow2", "ST-1")),
                      timeout=30, what=f"{wanted} slow fetches")
    times = [r["time"] for r in seen[:wanted]]
    gaps = [round(b - a, 3) for a, b in zip(times, times[1:])]
    # One fetch at a time: with answers taking 2 s and a tick every 200 ms, a station's next
    # request waits for the fetch before it to end (not ten ticks' worth of fetches running at
    # once), and the tick that waited starts the next fetch as soon as it may. The simulator's
    # clock stamps the requests; the tolerance is for its resolution only.
    assert all(SLOW2 - 0.05 <= g < SLOW2 + 1.0 for g in gaps), gaps
    assert d.stop() == 0


def test_reload_during_hung_refresh_takes_effect_at_once(daemon, simulator, tmp_path, build_dir):
    port, port2 = free_port(), free_port()
    old = [f"OLD-{i}" for i in range(scale(build_dir, 600))]
    old_ids = set(old)
    path = tmp_path / "c.yaml"
    d = start(daemon, simulator, write_yaml_config(path, port, old, interval="2s"))
    d.wait_for_port(port, timeout=120)
    # The old stations answer, but only after the reload and the new configuration's first fetch.
    held = hang_refresh(d, simulator, old, scenario="slow8")
    # The simulator stamps its requests with the wall clock; the held answers are due 8 s on.
    first_due = min(r["time"] for r in held) + SLOW8
    before = scrape(port)[1]
    write_yaml_config(path, port2, ["NEW-1"], interval="2s")
    t0 = time.monotonic()
    d.send_signal(signal.SIGHUP)
    d.wait_for_port(port2, timeout=10)
    took = time.monotonic() - t0
    assert took < RELOAD_BOUND, f"reload took {took:.1f} s"
    # The next tick fetches with the new configuration without waiting for the hung fetch.
    wait_until(lambda: gauge(scrape(port2)[1], "thermals_outdoor_temp", "NEW-1") is not None,
               timeout=10, what="the new station's first values")
    assert time.time() < first_due, "the new values came only after the old answers were due"
    # When the old answers come, they change nothing. Every held request has been seen by now
    # (the hung fetch was cancelled, so it sends no more), and the last of them is due 8 s after
    # it came in.
    held = [r for r in requests_given(simulator, "slow8") if r["stationId"] in old_ids]
    last_due = max(r["time"] for r in held) + SLOW8
    time.sleep(max(0.0, last_due + LATE_ANSWER_WATCH - time.time()))
    after = scrape(port2)[1]
    for s in sorted({r["stationId"] for r in held}):
        assert gauge(after, "thermals_outdoor_temp", s) == gauge(before, "thermals_outdoor_temp", s), s
    for s in old[:20]:
        # The dropped stations' health series are not brought back either.
        assert gauge(after, "skyvane_station_request_failures_total", s) is None, s
    assert not [l for l in d.logs() if l["level"] == "error"]
    assert scrape(port)[0] is None
    assert d.stop() == 0


def test_endless_bodies_from_every_station_stay_within_the_budget(daemon, simulator, tmp_path, build_dir):
    port = free_port()
    # As many stations as the client opens connections to the service: every one in flight at
    # once, each asking for 8 MiB.
    stations = [f"ST-{i}" for i in range(64)]
    # ASan keeps freed memory in quarantine (256 MiB by default), which would hide the bound.
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=16"}
    d = start(daemon, simulator, write_yaml_config(tmp_path / "c.yaml", port, stations, interval="2s"),
              debug=False, extra_env=env)
    d.wait_for_port(port, timeout=120)
    rest = status_kib(d.proc.pid, "VmRSS")
    simulator.set_scenarios({s: "endless" for s in stations})
    d.wait_for_log(lambda l: l["level"] == "error", timeout=120)
    peak = status_kib(d.proc.pid, "VmHWM")
    assert scrape(port)[0] == 200
    errors = [l["message"] for l in d.logs() if l["level"] == "error"]
    assert all("shared memory budget of 64 MiB" in e or e == "response body too large" for e in errors), errors
    # 64 MiB of bodies, one answer being decompressed, and the transfers' own buffers.
    overhead = 64 if not sanitized(build_dir) else 160
    assert peak - rest < (64 + overhead) * 1024, f"peak {peak // 1024} MiB at rest {rest // 1024} MiB"
    assert d.stop() == 0


def test_one_endless_body_is_too_large(daemon, simulator, tmp_path):
    port = free_port()
    d = start(daemon, simulator, write_yaml_config(tmp_path / "c.yaml", port, ["ST-1"], interval="1s"),
              debug=False)
    d.wait_for_port(port)
    simulator.set_scenarios({"ST-1": "endless"})
    entry = d.wait_for_log(lambda l: l["level"] == "error", timeout=30)
    assert entry["message"] == "response body too large"
    assert d.stop() == 0


def has_open(pid, path):
    """Whether the process has `path` open. A descriptor may close between the listing and the
    look at it (the start-up opens and closes others meanwhile)."""
    want = os.path.realpath(path)
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == want:
                return True
        except FileNotFoundError:
            continue
    return False


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGTERM], ids=["hangup", "terminated"])
def test_signal_while_starting_is_neither_lost_nor_fatal(skyvane, simulator, tmp_path, sig):
    """A signal that comes while the configuration is being read (the file is a FIFO whose writer
    has not written yet) waits until the service takes signals."""
    port, port2 = free_port(), free_port()
    fifo = tmp_path / "c.yaml"
    os.mkfifo(fifo)
    writer = os.open(fifo, os.O_RDWR)  # a writer exists: the service's read waits for data
    err = open(tmp_path / "err.log", "wb")
    proc = subprocess.Popen([skyvane, "-d", "-c", str(fifo)], env=simulator.env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    try:
        wait_until(lambda: has_open(proc.pid, fifo), timeout=15,
                   what="the service reading its configuration")
        proc.send_signal(sig)
        # Held for later: the signal waits, pending, until the service takes signals (its
        # default action would end the process; an ignored signal would leave no trace).
        wait_until(lambda: proc.poll() is not None or signal_pending(proc.pid, sig), timeout=15,
                   what="the signal held pending")
        assert proc.poll() is None, "the signal ended the process"
        # What a reload will read: a regular file with another port.
        write_yaml_config(tmp_path / "next.yaml", port2, ["ST-1"])
        os.replace(tmp_path / "next.yaml", fifo)
        text = write_yaml_config(tmp_path / "first.yaml", port, ["ST-1"])
        with open(text, "rb") as f:
            os.write(writer, f.read())
        os.close(writer)
        writer = None
        if sig == signal.SIGTERM:
            assert proc.wait(timeout=30) == 0
        else:
            wait_until(lambda: scrape(port2)[0] == 200, timeout=30, what="the reloaded endpoint")
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=30) == 0
    finally:
        if writer is not None:
            os.close(writer)
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=5)
        err.close()
    log = (tmp_path / "err.log").read_text()
    name = "hangup" if sig == signal.SIGHUP else "terminated"
    assert (f"Got reload signal: {name}; reloading" if sig == signal.SIGHUP
            else f"Got stop signal: {name}; stopping") in log
