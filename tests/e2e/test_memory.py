"""The HTTPS endpoint's memory: what idle connections cost while held, and what a burst leaves."""
import asyncio
import os
import resource
import ssl
import subprocess
import time

import pytest

from conftest import free_port
from service_helpers import sanitized, wait_until, write_yaml_config

# Idle TLS keep-alive connections, each having had one answer, cost at most this each while held.
PER_CONNECTION_KIB = 24
# Once they have closed, the process is at most this much larger than before they came.
AFTER_CLOSE_RATIO = 1.25
# When the figure after closing is taken, counted from the moment the last one closed.
AFTER_CLOSE_SECONDS = 5.0
# Handshakes in flight at once while a crowd connects: a few, as scrapers and probes come (with a
# hundred at once, handshakes' passing memory adds about 2 KiB to the per-connection figure).
CONCURRENT_OPENS = 8
# Bounds on opening and closing a crowd, and on the server noticing the closes.
CROWD_SECONDS = 240
CLOSED_SECONDS = 30


def status_kib(pid, field):
    """A /proc/PID/status figure in KiB (VmRSS, RssAnon)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(f"{field}:"):
                return int(line.split()[1])
    raise AssertionError(f"{field} not in /proc/{pid}/status")


def vm_rss_kib(pid):
    return status_kib(pid, "VmRSS")


def open_sockets(pid):
    return sum(1 for fd in os.listdir(f"/proc/{pid}/fd")
               if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"))


def raise_open_files(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        if hard < n:
            pytest.fail(f"this test holds {n} connections; the open-file limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, hard))


def client_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


async def one_answer(reader, writer):
    writer.write(b"GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n")
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), head[:80]
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    return await reader.readexactly(length)


async def open_crowd(port, count, ctx):
    """`count` TLS connections that have each had one answer and stay open."""
    gate = asyncio.Semaphore(CONCURRENT_OPENS)

    async def one():
        async with gate:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx)
            await one_answer(reader, writer)
            return writer
    return await asyncio.wait_for(asyncio.gather(*(one() for _ in range(count))), CROWD_SECONDS)


async def close_crowd(writers):
    for w in writers:
        w.close()
    await asyncio.wait_for(asyncio.gather(*(w.wait_closed() for w in writers), return_exceptions=True),
                           CROWD_SECONDS)


async def scrape_tls(port, ctx):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx)
    try:
        return await asyncio.wait_for(one_answer(reader, writer), 10)
    finally:
        writer.close()
        await asyncio.gather(writer.wait_closed(), return_exceptions=True)


def wait_sockets_at_most(pid, n):
    """Waits for the server to have closed its side of every connection of a crowd."""
    deadline = time.monotonic() + CLOSED_SECONDS
    while open_sockets(pid) > n:
        if time.monotonic() > deadline:
            raise AssertionError(f"{open_sockets(pid)} sockets still open, {n} expected")
        time.sleep(0.05)


@pytest.fixture
def https_daemon(daemon, simulator, tmp_path):
    """A daemon serving HTTPS that has answered one scrape, as a scraper makes every interval, so
    that the handshake's code and the first exposition are not counted as what a crowd left."""
    crt, key = tmp_path / "c.pem", tmp_path / "k.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", str(key), "-out", str(crt), "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True, timeout=30)
    port = free_port()
    cfg = write_yaml_config(tmp_path / "c.yaml", port, ["fixed-A"], interval="1h",
                            extra=f"tls:\n  enabled: true\n  cert: {crt}\n  key: {key}\n")
    d = daemon(["-c", cfg], env=simulator.env())
    d.wait_for_port(port, timeout=120)
    ctx = client_context()
    # Until the first fetch has set the station's gauges.
    wait_until(lambda: b'station="fixed-A"' in asyncio.run(scrape_tls(port, ctx)), timeout=60,
               what="the station's gauges over HTTPS")
    yield d, port, ctx
    assert d.stop(timeout=60) == 0


def crowd_round(d, port, ctx, count):
    """Holds `count` idle connections, closes them at once; (KiB each while held, RSS after)."""
    pid = d.proc.pid
    base_sockets = open_sockets(pid)

    async def held():
        writers = await open_crowd(port, count, ctx)
        during = vm_rss_kib(pid)
        await close_crowd(writers)
        return during
    during = asyncio.run(held())
    closed_at = time.monotonic()
    wait_sockets_at_most(pid, base_sockets)
    # The figure is defined at a fixed time after the close: the process gives memory back on
    # its own schedule, and no event says it has finished.
    time.sleep(max(0.0, closed_at + AFTER_CLOSE_SECONDS - time.monotonic()))
    return during, vm_rss_kib(pid)


def test_idle_tls_connections_cost_and_give_back(https_daemon, build_dir):
    if sanitized(build_dir):
        pytest.skip("the sanitizers' own allocator and shadow memory set the figures")
    d, port, ctx = https_daemon
    count = 1000
    raise_open_files(count + 256)
    before = vm_rss_kib(d.proc.pid)
    during, after = crowd_round(d, port, ctx, count)
    per = (during - before) / count
    print(f"RSS {before} → {during} → {after} KiB; {per:.1f} KiB per connection")
    assert per <= PER_CONNECTION_KIB, f"{per:.1f} KiB per idle connection (RSS {before} → {during} KiB)"
    assert after <= before * AFTER_CLOSE_RATIO, f"RSS {before} KiB before, {after} KiB after closing"
    asyncio.run(scrape_tls(port, ctx))


def test_two_bursts_closing_at_once_leave_it_bounded_and_serving(https_daemon, build_dir):
    d, port, ctx = https_daemon
    count = 500 if sanitized(build_dir) else 5000
    raise_open_files(count + 256)
    before = vm_rss_kib(d.proc.pid)
    for burst in range(2):
        during, after = crowd_round(d, port, ctx, count)
        print(f"burst {burst + 1}: RSS {before} → {during} → {after} KiB")
        asyncio.run(scrape_tls(port, ctx))
        if not sanitized(build_dir):
            assert after <= before * AFTER_CLOSE_RATIO, \
                f"burst {burst + 1}: RSS {before} KiB before, {after} KiB after closing"



# Anonymous resident memory at rest after the first fetch of this many stations through the
# simulator's tunnels (a connection per station, every request at once), one CPU allowed.
FLEET_STATIONS = 1000
FLEET_REST_ANON_KIB = 6144
# When the figure is taken, counted from the moment the endpoint opens (the first fetch has ended).
FLEET_REST_SECONDS = 3.0


def test_rest_after_the_first_fetch_of_a_thousand_stations(daemon, simulator, build_dir, tmp_path):
    if sanitized(build_dir):
        pytest.skip("the sanitizers' own allocator and shadow memory set the figures")
    raise_open_files(FLEET_STATIONS + 256)
    port = free_port()
    stations = [f"KLOAD{i:06d}" for i in range(1, FLEET_STATIONS + 1)]
    cfg = write_yaml_config(tmp_path / "c.yaml", port, stations, interval="1h")
    # One CPU, so that the client keeps as many connections between fetches on every machine.
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(allowed)})
    try:
        d = daemon(["-c", cfg], env=simulator.env())
    finally:
        os.sched_setaffinity(0, allowed)
    # The endpoint opens once the first fetch of every station has ended.
    d.wait_for_port(port, timeout=180)
    opened = time.monotonic()
    # The figure is defined at a fixed time after the fetch, as the load benchmark takes it.
    time.sleep(max(0.0, opened + FLEET_REST_SECONDS - time.monotonic()))
    anon = status_kib(d.proc.pid, "RssAnon")
    print(f"RssAnon {anon} KiB at rest after the first fetch of {FLEET_STATIONS} stations")
    assert anon <= FLEET_REST_ANON_KIB, \
        f"RssAnon {anon} KiB at rest after the first fetch of {FLEET_STATIONS} stations"
    assert d.stop(timeout=60) == 0
