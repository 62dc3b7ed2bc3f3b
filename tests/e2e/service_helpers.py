"""Helpers for tests that run the whole daemon: configuration files, scrapes with curl."""
import os
import re
import shutil
import socket
import subprocess
import sys
import time

import pytest

from simulator import TEST_API_KEY

# Bounds on wall time, stated here once for every test that times a stop or a reload. Each is
# generous for a busy 2-core machine; the sanitizer builds run the same code several times slower
# and get twice the margin. Anything else a test waits for is an event (a log line, a metric, a
# notification, a request the simulator saw), waited for with a limit that only a broken service
# reaches.
SHUTDOWN_GRACE = 5.0  # the endpoint's grace for peers that still hold a request (ServerLimits)
STOP_MARGIN = 3.0  # a stop beyond what it must wait for: closing, joining threads, exiting
RELOAD_BOUND = 3.0  # from the reload signal to the new listener, whatever a fetch is doing
STOP_FETCH_WAIT = 10.0  # how long a stop lets a running fetch go on before it cuts it


def sanitized(build_dir):
    return os.path.basename(build_dir) in ("asan", "tsan")


def stop_bound(build_dir=None, fetch_hangs=False):
    """How long a stop may take when a peer holds a half-sent request (the grace runs out), and,
    with `fetch_hangs`, a running fetch waits on a service that never answers (its wait runs out)."""
    margin = STOP_MARGIN * (2 if build_dir is not None and sanitized(build_dir) else 1)
    return SHUTDOWN_GRACE + margin + (STOP_FETCH_WAIT if fetch_hangs else 0)


def write_yaml_config(path, port, stations, interval="15s", api_key=TEST_API_KEY, addr="127.0.0.1",
                      extra=""):
    """A YAML configuration: stations are IDs or (ID, name) pairs; api_key None leaves it out."""
    lines = [f'api_key: "{api_key}"'] if api_key is not None else []
    lines += [f"port: {port}", f"interval: {interval}"]
    if addr is not None:
        lines.append(f'addr: "{addr}"')
    lines.append("stations:" if stations else "stations: []")
    for s in stations:
        sid, name = (s, None) if isinstance(s, str) else s
        lines.append(f'  - station_id: "{sid}"')
        if name is not None:
            lines.append(f'    name: "{name}"')
    text = "\n".join(lines) + "\n" + extra
    tmp = str(path) + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)  # readers never see a half-written file
    return str(path)


def curl(url, *args, timeout=10):
    """(status, headers text, body) of one request with the real curl client."""
    res = subprocess.run(["curl", "-sS", "--noproxy", "*", "-D", "-", "--max-time", str(timeout), *args, url],
                         capture_output=True, timeout=timeout + 5)
    if res.returncode != 0:
        return None, res.stderr.decode(errors="replace"), b""
    raw = res.stdout
    # The first header block: the service sends no interim (1xx) answers.
    head, _, body = raw.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, head.decode("latin-1"), body


def scrape(port, host="127.0.0.1", timeout=10):
    status, head, body = curl(f"http://{host}:{port}/metrics", timeout=timeout)
    if status is None:
        return None, {}
    return status, parse_metrics(body.decode())


SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$')


def parse_metrics(text):
    """{(name, labels text): value} of a text exposition."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, f"bad sample line: {line!r}"
        out[(m.group(1), m.group(2) or "")] = float(m.group(3))
    return out


def gauge(metrics, family, station):
    return metrics.get((family, f'{{station="{station}"}}'))


def wait_until(pred, timeout=15, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


def _tcp_row_address(host, port):
    """An IPv4 endpoint as /proc/net/tcp writes it: the address in host byte order, then the port."""
    packed = socket.inet_aton(host)
    return f"{int.from_bytes(packed, sys.byteorder):08X}:{port:04X}"


def holds_connection(pid, sock):
    """Whether process `pid` holds the server end of the IPv4 connection `sock` is the client end
    of: it has accepted the connection, not merely let the kernel queue it."""
    client, server = sock.getsockname(), sock.getpeername()
    want = (_tcp_row_address(*server[:2]), _tcp_row_address(*client[:2]))
    inode = None
    with open(f"/proc/{pid}/net/tcp") as f:  # the process's own network namespace
        for line in f.readlines()[1:]:
            fields = line.split()
            if (fields[1], fields[2]) == want:
                inode = fields[9]
                break
    if inode is None or inode == "0":
        return False
    target = f"socket:[{inode}]"
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                return True
        except OSError:
            pass  # closed meanwhile
    return False


def tool(name):
    """The path of a program the test needs; the test fails, saying so, where it is missing."""
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} is not installed (scripts/install-deps.sh installs it)")
    return path


def sh(args, timeout=60, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)


def read_answer(f):
    """Reads one answer from a socket's buffered reader; returns its status code (0 when the
    connection closed first)."""
    status = f.readline()
    length = 0
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    f.read(length)
    return int(status.split()[1]) if status else 0
