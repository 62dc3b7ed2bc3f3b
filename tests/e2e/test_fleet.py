"""Fleets of stations: a start that serves what answered, keeping to the service's rate limits,
the key from a credentials folder, and the observation's own time."""
import os
import signal
import time

from conftest import free_port
from service_helpers import gauge, scrape, wait_until, write_yaml_config
from simulator import TEST_API_KEY

MASK = "*" * 20
EXCHANGE_LIMIT = 60.0  # the client's whole-exchange limit on one station request
OBS_TIME = "skyvane_station_observation_timestamp_seconds"
RATE_LIMITED = "skyvane_station_rate_limited_until_timestamp_seconds"
THROTTLED = {"status": 429, "headers": [["Retry-After", "3"]], "body": "slow down",
             "content_type": "text/plain"}


def errors(d):
    return [e["message"] for e in d.logs() if e["level"] == "error"]


def test_start_on_failure_serves_the_stations_that_answered(daemon, simulator, tmp_path):
    # The simulator picks the answer by the identifier's prefix: 404, no answer, 204.
    failing = ([f"status404-{i}" for i in range(5)] + [f"hang-{i}" for i in range(5)] +
               [f"nocontent-{i}" for i in range(5)])
    healthy = [f"fleet-{i}" for i in range(185)]
    port = free_port()
    cfg = write_yaml_config(tmp_path / "c.yaml", port, healthy + failing, interval="1h",
                            extra="start_on_failure: true\n")
    started = time.monotonic()
    d = daemon(["-c", cfg], env=simulator.env())
    d.wait_for_port(port, timeout=EXCHANGE_LIMIT + 15)
    opened = time.monotonic() - started
    assert opened < EXCHANGE_LIMIT + 15, f"the endpoint opened after {opened:.1f} s"
    status, m = scrape(port)
    assert status == 200
    served = {s for s in healthy if gauge(m, "thermals_outdoor_temp", s) is not None}
    assert served == set(healthy)
    for s in failing:
        assert gauge(m, "thermals_outdoor_temp", s) is None, s
        # Their health series show the failure from the start.
        assert gauge(m, "skyvane_station_request_failures_total", s) == 1, s
    # The failure is reported as every failure is, naming its station and never the key.
    msgs = wait_until(lambda: errors(d), timeout=10, what="the first fetch's failure")
    assert len(msgs) == 1, msgs
    assert any(msgs[0].startswith(f"station {s}: ") for s in failing), msgs
    assert TEST_API_KEY not in d.stderr()
    assert d.proc.poll() is None
    assert d.stop() == 0


def request_times(simulator, station):
    return [r["time"] for r in simulator.requests(station)]


def test_a_station_answering_429_waits_out_retry_after(daemon, simulator, tmp_path):
    simulator.set_scenarios({"slow-1": THROTTLED})
    port = free_port()
    cfg = write_yaml_config(tmp_path / "c.yaml", port, ["slow-1", "fine-1"], interval="1s",
                            extra="respect_rate_limits: true\nstart_on_failure: true\n")
    d = daemon(["-c", cfg], env=simulator.env())
    d.wait_for_port(port)
    # Three asks of the throttled station take at least six seconds; the other one is asked
    # every tick meanwhile.
    times = wait_until(lambda: (t := request_times(simulator, "slow-1")) and len(t) >= 3 and t,
                       timeout=20, interval=0.2, what="three requests of the throttled station")
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(g >= 3.0 for g in gaps), gaps
    assert all(g < 6.0 for g in gaps), gaps  # asked again once the wait is over
    assert len(request_times(simulator, "fine-1")) >= 5
    status, m = scrape(port)
    until = gauge(m, RATE_LIMITED, "slow-1")
    assert until is not None and until > time.time() - 3.5, until
    assert gauge(m, RATE_LIMITED, "fine-1") is None
    assert d.stop() == 0


def test_without_the_key_a_throttled_station_is_asked_every_tick(daemon, simulator, tmp_path):
    simulator.set_scenarios({"slow-1": THROTTLED})
    port = free_port()
    cfg = write_yaml_config(tmp_path / "c.yaml", port, ["slow-1"], interval="1s")
    d = daemon(["-c", cfg], env=simulator.env())
    # The first fetch failed, so the service stops, as without the key it always did.
    assert d.proc.wait(timeout=20) == 1
    simulator.clear_requests()
    simulator.set_scenarios({"slow-1": dict(THROTTLED, times=1)})
    cfg = write_yaml_config(tmp_path / "c.yaml", port, ["slow-1"], interval="1s")
    d = daemon(["-c", cfg], env=simulator.env())
    d.wait_for_port(port)
    simulator.set_scenarios({"slow-1": THROTTLED})
    times = wait_until(lambda: (t := request_times(simulator, "slow-1")) and len(t) >= 5 and t,
                       timeout=15, interval=0.2, what="five requests of the station")
    gaps = [b - a for a, b in zip(times[1:], times[2:])]
    assert all(g < 2.0 for g in gaps), gaps
    status, m = scrape(port)
    assert not any(name == RATE_LIMITED for name, _ in m)
    assert d.stop() == 0


def test_key_from_the_credentials_folder_never_shows(daemon, simulator, tmp_path):
    creds = tmp_path / "credentials"
    creds.mkdir()
    (creds / "skyvane-api-key").write_text(TEST_API_KEY + "\n")
    port = free_port()
    cfg = write_yaml_config(tmp_path / "c.yaml", port, ["key-1", "fail-1"], interval="2s",
                            api_key=None,
                            extra="api_key_file: skyvane-api-key\nstart_on_failure: true\n")
    simulator.set_scenarios({"fail-1": "status500"})
    d = daemon(["-d", "-c", cfg], env=simulator.env(CREDENTIALS_DIRECTORY=str(creds)))
    d.wait_for_port(port)
    status, m = scrape(port)
    assert gauge(m, "thermals_outdoor_temp", "key-1") is not None
    assert simulator.requests("key-1")[0]["query"].startswith(f"apiKey={TEST_API_KEY}&")
    # A new key in the file is a change at the next reload.
    new_key = "rotatedKey4Hq8Wm2Xc7Ns"
    simulator.set_api_key(new_key)
    (creds / "skyvane-api-key").write_text(new_key)
    simulator.clear_requests()
    d.send_signal(signal.SIGHUP)
    d.wait_for_log(lambda e: e.get("message") == "Reloaded SkyVane")
    wait_until(lambda: any(r["query"].startswith(f"apiKey={new_key}&")
                           for r in simulator.requests("key-1")),
               timeout=10, what="a request with the key read again at the reload")
    assert d.stop() == 0
    out = d.stderr()
    assert f'APIKey: (string) (len={len(TEST_API_KEY)}) \\"{MASK}\\"' in out, out[:2000]
    assert f"apiKey={MASK}" in out  # the debug log and the failure report mask it
    assert TEST_API_KEY not in out
    assert new_key not in out


def test_staleness_gauge_follows_the_observation_time(daemon, simulator, tmp_path):
    port = free_port()
    cfg = write_yaml_config(tmp_path / "c.yaml", port, ["obs-1"], interval="1s")
    d = daemon(["-c", cfg], env=simulator.env())
    d.wait_for_port(port)
    # The simulator dates its n-th answer 1765000000 + 15 n.
    first = wait_until(lambda: gauge(scrape(port)[1], OBS_TIME, "obs-1"), what="the gauge")
    assert first >= 1765000015 and (first - 1765000000) % 15 == 0, first
    wait_until(lambda: (gauge(scrape(port)[1], OBS_TIME, "obs-1") or 0) > first, timeout=10,
               what="a newer observation time")
    simulator.set_scenarios({"obs-1": {"epoch": 1700000000}})
    wait_until(lambda: gauge(scrape(port)[1], OBS_TIME, "obs-1") == 1700000000, timeout=10,
               what="the simulator's fixed time")
    # An observation without a usable time keeps the last one; the other gauges go on.
    for bad in ("missing", -5):
        simulator.clear_requests()
        simulator.set_scenarios({"obs-1": {"epoch": bad, "values": {
            "temp": 33.5, "humidity": 40, "windSpeed": 1, "windGust": 2, "pressure": 1000,
            "precipRate": 0, "precipTotal": 0, "solarRadiation": 5}}})
        wait_until(lambda: len(simulator.requests("obs-1")) >= 2, timeout=10,
                   what="two answers without a usable time")
        wait_until(lambda: gauge(scrape(port)[1], "thermals_outdoor_temp", "obs-1") == 33.5,
                   timeout=10, what="the answer's temperature")
        assert gauge(scrape(port)[1], OBS_TIME, "obs-1") == 1700000000
        simulator.set_scenarios({"obs-1": {"epoch": 1700000000}})
        wait_until(lambda: gauge(scrape(port)[1], "thermals_outdoor_temp", "obs-1") != 33.5,
                   timeout=10, what="normal answers again")
    assert d.stop() == 0
