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


def test_reload_during_slow_refresh_waits_for_it(daemon, simulator, tmp_path, build_dir):
    port, port2 = free_port(), free_port()
    old = [f"OLD-{i}" for i in range(scale(build_dir, 600))]
    path = tmp_path / "c.yaml"
    d = start(daemon, simulator, write_yaml_config(path, port, old, interval="2s"))
    d.wait_for_port(port, timeout=120)
    # A refresh waits on answers that come 8 s after their requests.
    hang_refresh(d, simulator, old, scenario="slow8")
    before = scrape(port)[1]
    write_yaml_config(path, port2, ["NEW-1"], interval="2s")
    # Three reload signals during the fetch: one waits for it, the others are dropped.
    for _ in range(3):
        d.send_signal(signal.SIGHUP)
        time.sleep(0.4)
    d.wait_for_port(port2, timeout=2 * SLOW8 + RELOAD_BOUND + 60)
    opened = time.time()
    # The simulator stamps its requests with the wall clock; a fetch ends with its last held
    # answer, 8 s after its request. After the slow fetch the waiting tick and the waiting
    # reload are both ready, so a second slow fetch may come first: the reload follows the last.
    held = [r for r in requests_given(simulator, "slow8") if r["stationId"] in set(old)]
    last_due = max(r["time"] for r in held) + SLOW8
    assert opened >= last_due - 0.2, "the reload was taken before the running fetch ended"
    assert opened < last_due + RELOAD_BOUND, "the reload came late after the fetch"
    msgs = messages(d)
    assert msgs.count("Got reload signal: hangup; reloading") == 1, msgs
    # The slow fetch ran to its end with the old configuration: its answers count.
    after = scrape(port2)[1]
    for r in held[:20]:
        s = r["stationId"]
        assert gauge(after, "thermals_outdoor_temp", s) != gauge(before, "thermals_outdoor_temp", s), s
    assert not [l for l in d.logs() if l["level"] == "error"]
    assert scrape(port)[0] is None
    assert d.stop() == 0


def padded_config(path, port, stations, interval="15s"):
    """A configuration whose load takes a while (a few hundred milliseconds): a long list under
    a key the service ignores, within the decoders' bounds."""
    pad = "padding:\n" + "".join(f"  - {i}\n" for i in range(99_000))
    return write_yaml_config(path, port, stations, interval=interval, extra=pad)


def test_tick_during_reload_waits_for_it(daemon, simulator, tmp_path):
    port = free_port()
    path = tmp_path / "c.yaml"
    # Every load, the reload's too, takes several ticks' time.
    d = start(daemon, simulator, padded_config(path, port, ["ST-1"], interval="50ms"))
    d.wait_for_port(port)
    d.wait_for_log(lambda l: l.get("message", "").startswith("Refreshing metrics ("))
    d.send_signal(signal.SIGHUP)
    d.wait_for_log(lambda l: l.get("message") == "Reloaded.")
    msgs = messages(d)
    got = msgs.index("Got reload signal: hangup; reloading")
    done = msgs.index("Reloaded.")
    assert not any(m.startswith("Refreshing metrics (") for m in msgs[got:done]), msgs[got:done]
    # The tick that waited is taken once the reload is done.
    wait_until(lambda: any(m.startswith("Refreshing metrics (") for m in messages(d)[done:]),
               timeout=10, what="the tick after the reload")
    assert d.stop() == 0


def test_many_slow_stations_open_the_endpoint_after_one_answer_time(daemon, simulator, tmp_path,
                                                                    build_dir):
    # 250 stations each answered after 3 s, over HTTP/1.1 through the simulator's proxy: all
    # their requests run at once, so the first fetch, and the endpoint, take one answer's time.
    port = free_port()
    stations = [f"slow3-{i}" for i in range(250)]
    t0 = time.monotonic()
    d = start(daemon, simulator, write_yaml_config(tmp_path / "c.yaml", port, stations), debug=False)
    d.wait_for_port(port, timeout=60)
    took = time.monotonic() - t0
    # Waves of 64 connections would take 12 s; the sanitizers slow the 250 handshakes.
    assert 3.0 <= took < (9.0 if sanitized(build_dir) else 6.0), f"the endpoint opened after {took:.1f} s"
    assert d.stop() == 0


def test_endless_bodies_from_every_station_stay_within_the_budget(daemon, simulator, tmp_path, build_dir):
    port = free_port()
    # Every station in flight at once, each receiving up to 8 MiB: 1.6 GiB without the budget.
    stations = [f"ST-{i}" for i in range(200)]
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


SERVICE_SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM]


def signal_mask(pid, key, task=None):
    """The set of signals in the `key` mask (SigBlk, SigCgt, ...) of the process or a thread."""
    path = f"/proc/{pid}/task/{task}/status" if task else f"/proc/{pid}/status"
    with open(path) as f:
        for line in f:
            if line.startswith(key + ":"):
                bits = int(line.split()[1], 16)
                return {s for s in SERVICE_SIGNALS if bits >> (int(s) - 1) & 1}
    raise AssertionError(f"{key} not in {path}")


def blocks_everything(pid, task):
    """Whether a thread blocks all signals alike (SIGUSR1 and SIGALRM among them): a thread of a
    runtime or a library that never takes a signal, which the kernel passes over."""
    with open(f"/proc/{pid}/task/{task}/status") as f:
        for line in f:
            if line.startswith("SigBlk:"):
                bits = int(line.split()[1], 16)
                return all(bits >> (int(s) - 1) & 1 for s in (signal.SIGUSR1, signal.SIGALRM))
    return False


def threads_masks(pid, key):
    """{thread id: the service's signals in its `key` mask}, for threads still there, leaving
    out threads that block every signal."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            if not blocks_everything(pid, task):
                out[task] = signal_mask(pid, key, task)
        except (FileNotFoundError, ProcessLookupError):
            continue
    return out


def traps_set(pid):
    """Whether the service catches its signals yet (None once the process is gone)."""
    try:
        return bool(signal_mask(pid, "SigCgt"))
    except (FileNotFoundError, ProcessLookupError):
        return None


class LoadingService:
    """The service started on a configuration whose load takes a few hundred milliseconds."""

    def __init__(self, skyvane, simulator, tmp_path, port):
        self.tmp_path = tmp_path
        cfg = padded_config(tmp_path / "c.yaml", port, ["ST-1"])
        self.err = open(tmp_path / "err.log", "wb")
        self.proc = subprocess.Popen([skyvane, "-d", "-c", cfg], env=simulator.env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.err)

    def loading(self):
        """True while the service has not set its traps (the load is still running)."""
        return traps_set(self.proc.pid) is False

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)
        self.err.close()
        return (self.tmp_path / "err.log").read_text()


def during_load(skyvane, simulator, tmp_path, act):
    """Runs `act(service)` while the configuration loads, and returns the service's exit status
    and log. A load so quick that the traps were set before `act` could run is tried again, a few
    times; the service's status is what `act` caused."""
    for attempt in range(5):
        folder = tmp_path / f"try{attempt}"
        folder.mkdir()
        svc = LoadingService(skyvane, simulator, folder, free_port())
        try:
            if not svc.loading():
                continue
            act(svc)
            status = svc.proc.wait(timeout=15)
        finally:
            log = svc.end()
        if "Got " in log:
            continue  # the traps came between the look and the signal
        return status, log
    pytest.fail("the configuration loaded before a signal could be sent, five times")


@pytest.mark.parametrize("sig", SERVICE_SIGNALS, ids=lambda s: s.name)
def test_signal_while_starting_takes_its_default_action(skyvane, simulator, tmp_path, sig):
    """A signal that comes while the configuration is being read (before the service takes
    signals) ends the process as its default action does."""

    def send(svc):
        # No thread blocks them yet (but those that block every signal, which the kernel passes
        # over: the sanitizers' own threads).
        masks = threads_masks(svc.proc.pid, "SigBlk")
        assert str(svc.proc.pid) in masks
        for task, blocked in masks.items():
            assert not blocked, f"thread {task} blocks {blocked}"
        svc.proc.send_signal(sig)

    status, log = during_load(skyvane, simulator, tmp_path, send)
    assert status == -sig, log


def test_signal_storm_while_starting_ends_the_process(skyvane, simulator, tmp_path):
    def storm(svc):
        for _ in range(20):
            for sig in SERVICE_SIGNALS:
                if svc.proc.poll() is not None:
                    return
                svc.proc.send_signal(sig)

    status, log = during_load(skyvane, simulator, tmp_path, storm)
    # Ended by the first of them, whichever it was.
    assert -status in [int(s) for s in SERVICE_SIGNALS], log


def test_signals_are_caught_once_the_service_takes_them(skyvane, simulator, tmp_path):
    port = free_port()
    cfg = write_yaml_config(tmp_path / "c.yaml", port, ["ST-1"])
    with open(tmp_path / "err.log", "wb") as err:
        proc = subprocess.Popen([skyvane, "-d", "-c", cfg], env=simulator.env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        try:
            wait_until(lambda: scrape(port)[0] == 200, timeout=30, what="the endpoint")
            assert signal_mask(proc.pid, "SigCgt") == set(SERVICE_SIGNALS)
            for task, blocked in threads_masks(proc.pid, "SigBlk").items():
                assert not blocked, f"thread {task} blocks {blocked}"
            proc.send_signal(signal.SIGHUP)
            wait_until(lambda: "Reloaded SkyVane" in (tmp_path / "err.log").read_text(),
                       timeout=30, what="the reload")
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=30) == 0
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=5)
    log = (tmp_path / "err.log").read_text()
    assert "Got reload signal: hangup; reloading" in log
    assert "Got stop signal: terminated; stopping" in log
