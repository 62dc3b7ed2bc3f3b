"""The observation client against a real HTTP/2 server: nginx in front of the simulator.

nginx terminates TLS with the simulator's certificate for the service host (which also names
127.0.0.1) and proxies to the simulator's fake service. The client reaches it directly by
address (`--base-url https://127.0.0.1:<port>/...`, no proxy), or through the simulator's
CONNECT proxy, which then splices the tunnel to nginx.
"""
import collections
import json
import math
import os
import re
import subprocess

import pytest

from conftest import clean_env
from frontends import GOAWAY_AFTER, nginx  # noqa: F401
from simulator import TEST_API_KEY, sim
from test_fetch import (ProbeRun, debug_entries, parse_http_error, probe,  # noqa: F401
                        section)

SERVICE_PATH = "/v2/pws/observations/current"


@pytest.fixture
def front(nginx, simulator):
    assert nginx.alive(), "nginx has ended"
    return nginx


@pytest.fixture(scope="module")
def many(build_dir):
    """The station count of the large cases: smaller under the sanitizers."""
    return 200 if os.path.basename(build_dir.rstrip("/")) in ("asan", "tsan") else 1000


def fetch(probe, simulator, port, stations, proxy=False, debug=False, repeat=None, timeout=120,
          one_cpu=False):
    """fetch_probe against nginx's `port`: directly by address, or through the simulator's
    tunnel when `proxy`; on one CPU when `one_cpu` (its kept connections are then two).
    Returns (ProbeRun, nginx access lines of this run)."""
    args = [probe, "--key", TEST_API_KEY]
    if debug:
        args.append("--debug")
    if repeat:
        args += ["--repeat", str(repeat)]
    if proxy:
        simulator.set_forward(port)
        env = simulator.env()
    else:
        args += ["--base-url", f"https://127.0.0.1:{port}{SERVICE_PATH}"]
        env = clean_env(SSL_CERT_FILE=simulator.ca)
    cpu = min(os.sched_getaffinity(0))
    res = subprocess.run(args + list(stations), env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=timeout,
                         preexec_fn=(lambda: os.sched_setaffinity(0, {cpu})) if one_cpu else None)
    r = ProbeRun(res, 0)
    assert TEST_API_KEY not in res.stdout + res.stderr, "API key in the output"
    assert r.status == 0, r.stderr
    return r


def new_access(nginx, before):
    return nginx.access()[before:]


def test_large_fetch_is_multiplexed_on_few_connections(probe, simulator, front, many):
    stations = [f"h2m-{i}" for i in range(many)]
    before = len(front.access())
    r = fetch(probe, simulator, front.h2_port, stations, repeat=2)
    assert r.out["errors"] == [None, None]
    assert all(r.values(s) == sim.normal_values(s, 2) for s in stations)
    log = new_access(front, before)
    assert len(log) == 2 * many
    assert {proto for _, _, proto, _, _ in log} == {"HTTP/2.0"}
    per_conn = collections.Counter(conn for conn, *_ in log)
    # Every request of a fetch in flight at once, 100 streams to a connection (nginx allows
    # 128): both fetches share that many connections, the second reusing the first's as far as
    # the kept bound (the usable CPUs plus one) lets them stay. A stream nginx refuses is sent
    # again on a fresh connection, which carries only it; on a loaded machine a few are.
    bound = max(4, math.ceil(many / 100))
    kept = len(os.sched_getaffinity(0)) + 1
    shared = [c for c, n in per_conn.items() if n > 1]
    resent = [c for c, n in per_conn.items() if n == 1]
    assert len(shared) <= bound + max(0, bound - kept), per_conn
    assert len(resent) <= 8, per_conn
    assert r.out["connections"] == len(per_conn)
    assert max(per_conn.values()) >= 100, per_conn
    print(f"HTTP/2: {2 * many} requests on {len(per_conn)} connections: "
          f"{sorted(per_conn.values(), reverse=True)}")


def test_http2_through_a_proxy_tunnel(probe, simulator, front, many):
    # libcurl 7.88 cannot share HTTP/2 connections through a tunnel: one request at a time
    # per connection, but every station answered, still over HTTP/2.
    stations = [f"h2p-{i}" for i in range(many)]
    before = len(front.access())
    r = fetch(probe, simulator, front.h2_port, stations, proxy=True)
    assert r.error is None
    assert all(r.values(s) == sim.normal_values(s, 1) for s in stations)
    log = new_access(front, before)
    assert len(log) == many and {p for _, _, p, _, _ in log} == {"HTTP/2.0"}
    assert simulator.stats()["forwarded"] == len({c for c, *_ in log})


@pytest.mark.parametrize("port_name", ["h2_port", "h1_port"], ids=["h2", "http1.1-only"])
def test_each_new_connection_of_a_refresh_resumes_its_tls_session(probe, simulator, front, many,
                                                                  port_name):
    # A refresh reopens the connections it needs beyond the kept ones (over HTTP/1.1 nearly one
    # a station), a few at a time; each resumes the TLS session the earlier handshakes left.
    # OpenSSL takes a session out of use once a connection has resumed it, and libcurl kept
    # offering that one: most of a refresh's new connections made a full handshake again.
    stations = [f"tls-{port_name}-{i}" for i in range(many)]
    before = len(front.tls_sessions())
    r = fetch(probe, simulator, getattr(front, port_name), stations, repeat=3, one_cpu=True)
    assert r.out["errors"] == [None, None, None]
    log = front.tls_sessions()[before:]
    assert len(log) == 3 * many, "a request sent twice: the fetches cannot be told apart"
    seen, full = set(), collections.Counter()
    for i, (conn, resumed) in enumerate(log):
        if conn not in seen:
            seen.add(conn)
            full[i // many + 1] += 0 if resumed else 1
    # The first fetch's earliest connections start before any session exists.
    assert full[2] == 0 and full[3] == 0, f"full handshakes in each fetch: {dict(full)}"
    print(f"{port_name}: {len(seen)} connections over three fetches, full handshakes "
          f"{dict(full)}")


ANSWERS = [
    # station, scenario
    ("h2plain-1", None),
    ("h2gz-1", "gzip"),
    ("h2defl-1", "deflate"),
    ("h2dup-1", "dupheader"),
    ("h2gz500-1", {"status": 500, "encoding": "gzip", "content_type": "text/plain",
                   "body": " compressed failure text \n", "headers": [["X-Sim-Trace", "z"]]}),
    ("h2s404-1", "status404"),
]


def headers_of(entry, start, end):
    return [line[1:] for line in section(entry, start, end) if line]


@pytest.mark.parametrize("port_name,proto", [("h2_port", "HTTP/2.0"), ("h1_port", "HTTP/1.1")],
                         ids=["h2", "http1.1-only"])
def test_answers_and_header_names_over_each_protocol(probe, simulator, front, port_name, proto):
    simulator.set_scenarios({s: sc for s, sc in ANSWERS if sc is not None})
    stations = [s for s, _ in ANSWERS]
    before = len(front.access())
    r = fetch(probe, simulator, getattr(front, port_name), stations, debug=True)
    log = new_access(front, before)
    assert sorted(u.split("stationId=")[1].split("&")[0] for *_, u in log) == sorted(stations)
    assert {p for _, _, p, _, _ in log} == {proto}
    entries = debug_entries(r.stderr)
    assert sorted(entries) == sorted(stations)
    for station, e in entries.items():
        assert f"PROTO        : {proto}" in e
        names = [h.split(":", 1)[0] for h in headers_of(e, "HEADERS      :", "BODY         :")]
        # Names as the client reports them whatever the protocol: canonical, in byte order.
        assert names == sorted(names)
        assert "Content-Type" in names and "Server" in names and "Date" in names, names
        assert not [n for n in names if n != n.title() and n != "X-Sim-Trace"], names
        body = e[e.index("BODY         :") + 1:-1]
        if station in ("h2plain-1", "h2gz-1", "h2defl-1"):
            assert "STATUS       : 200 OK" in e
            assert json.loads("\n".join(body))["observations"][0]["stationID"] == station
        if station in ("h2gz-1", "h2defl-1", "h2gz500-1"):
            assert "Content-Encoding" not in names and "Content-Length" not in names
    for station in ("h2plain-1", "h2gz-1", "h2defl-1"):
        assert r.values(station) == sim.normal_values(station, 1)
    # The failure report of the last failing station names its headers the same way.
    first, req, resp, body = parse_http_error(r.error)
    assert re.match(r"^received (500 Internal Server Error|503 Service Unavailable|404 Not Found)"
                    r" on GET https://127\.0\.0\.1:\d+/", first), first
    assert req["Accept-Encoding"] == ["gzip, deflate"] and "User-Agent" in req
    assert "Content-Type" in resp and "Server" in resp, resp
    if "503" in first:
        assert resp["X-Sim-Trace"] == ["first", "second"]
    if "500" in first:
        assert body == "compressed failure text"
        assert "Content-Encoding" not in resp and "Content-Length" not in resp


def test_stream_reset_fails_its_station_and_the_next_fetch_recovers(probe, simulator, front):
    stations = [f"h2r-{i}" for i in range(60)]
    reset = stations[::10]
    # The simulator cuts these answers short once; nginx then resets their HTTP/2 streams.
    simulator.set_scenarios({s: {"base": "truncatedjson", "times": 1} for s in reset})
    r = fetch(probe, simulator, front.h2_port, stations, repeat=2)
    first, second = r.out["errors"]
    # Reset before or after the answer's headers arrived: a failed request naming the URL, or
    # a failed read of the answer.
    assert re.match(r'^(Get "https://127\.0\.0\.1:\d+/[^"]*apiKey=\*{20}&[^"]*stationId=h2r-\d+'
                    r'&units=m"|reading the answer): HTTP/2 stream \d+ was not closed cleanly: '
                    r'INTERNAL_ERROR \(err 2\)$', first or ""), first
    assert second is None
    failures = r.gauges["skyvane_station_request_failures_total"]
    assert failures == {s: 1 for s in reset}
    # The streams beside the reset ones were answered in both fetches.
    assert all(r.values(s) == sim.normal_values(s, 2) for s in stations if s not in reset)
    assert all(r.values(s) is not None for s in reset)


def test_goaway_in_the_middle_of_a_fetch(probe, simulator, front, many):
    # This server sends GOAWAY after a few requests on a connection; the streams it did not
    # take are sent again on a new connection and every station is answered. With hundreds of
    # streams in flight a request can be refused more often than libcurl's own five resends.
    stations = [f"h2g-{i}" for i in range(many)]
    before = len(front.access())
    r = fetch(probe, simulator, front.goaway_port, stations)
    assert r.error is None
    assert all(r.values(s) == sim.normal_values(s, 1) for s in stations)
    log = new_access(front, before)
    per_conn = collections.Counter(conn for conn, *_ in log)
    assert len(log) == many
    assert max(per_conn.values()) <= GOAWAY_AFTER
    assert len(per_conn) >= many // GOAWAY_AFTER
