"""A stop signal while a fetch runs: an ordinary slow fetch ends first, a hung one is cut."""
import re
import signal
import time

import pytest

from conftest import free_port
from service_helpers import STOP_FETCH_WAIT, stop_bound, wait_until, write_yaml_config

STOP_LINE = "Got stop signal: terminated; stopping"
# A client debug entry: written when an answer has come in and been read.
DEBUG_ENTRY = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} DEBUG ", re.M)


def start_and_make_slow(daemon, simulator, tmp_path, scenario, interval="1s"):
    """Starts on one quick station, then makes its answers `scenario`; returns the daemon and the
    moment a tick's request reached the service."""
    port = free_port()
    simulator.set_scenarios({})
    d = daemon(["-c", write_yaml_config(tmp_path / "c.yaml", port, ["ST-1"], interval=interval), "-d"],
               env=simulator.env())
    d.wait_for_port(port)
    simulator.set_scenarios({"ST-1": scenario})
    simulator.clear_requests()
    wait_until(lambda: simulator.requests("ST-1"), timeout=15, what="a tick's request")
    return d, time.monotonic()


@pytest.mark.parametrize("scenario,answer_after", [("slow4", 4.0), ({"base": "truncatedjson", "delay": 3}, 3.0)],
                         ids=["slow-answer", "fails-half-way"])
def test_stop_waits_for_a_running_fetch(daemon, simulator, tmp_path, build_dir, scenario, answer_after):
    d, asked = start_and_make_slow(daemon, simulator, tmp_path, scenario)
    d.send_signal(signal.SIGTERM)
    d.wait_for_log(lambda l: l.get("message") == STOP_LINE, timeout=5)
    d.send_signal(signal.SIGTERM)  # the second one, while the fetch still runs, is dropped
    assert d.proc.wait(timeout=stop_bound(build_dir, fetch_hangs=True)) == 0
    took = time.monotonic() - asked
    # Not before the answer was due, and not held to the bound either.
    assert answer_after - 0.5 <= took < STOP_FETCH_WAIT, f"exited {took:.1f} s after the request"
    msgs = [l.get("message", "") for l in d.logs()]
    assert msgs.count(STOP_LINE) == 1, msgs
    stop_at = msgs.index(STOP_LINE)
    assert not any(m.startswith("Refreshing metrics (") for m in msgs[stop_at:]), msgs[stop_at:]
    assert msgs[-1] == "Exiting."
    text = d.stderr()
    if scenario == "slow4":
        # The answer came in after the stop signal and was read, not cut off.
        after_stop = text[text.index(STOP_LINE):]
        assert DEBUG_ENTRY.search(after_stop), after_stop
        assert not [l for l in d.logs() if l["level"] in ("error", "fatal")]
    else:
        # A fetch that fails on its own before the stop is reported like any other failure.
        errors = [l["message"] for l in d.logs() if l["level"] == "error"]
        assert len(errors) == 1 and errors[0].startswith("decoding the observation JSON"), errors
    assert "panic" not in text.lower() and "sanitizer" not in text.lower()


def test_stop_during_slow_first_fetch_waits_for_it(daemon, simulator, tmp_path, build_dir):
    port = free_port()
    simulator.set_scenarios({"ST-1": "slow3"})
    simulator.clear_requests()
    d = daemon(["-c", write_yaml_config(tmp_path / "c.yaml", port, ["ST-1"]), "-d"], env=simulator.env())
    wait_until(lambda: simulator.requests("ST-1"), timeout=15, what="the first fetch's request")
    asked = time.monotonic()
    d.send_signal(signal.SIGTERM)
    assert d.proc.wait(timeout=stop_bound(build_dir, fetch_hangs=True)) == 0
    took = time.monotonic() - asked
    assert 2.5 <= took < STOP_FETCH_WAIT, f"exited {took:.1f} s after the request"
    assert not [l for l in d.logs() if l["level"] in ("error", "fatal")]
