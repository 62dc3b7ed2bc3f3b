"""Helpers for tests that run the whole daemon: configuration files, scrapes with curl."""
import os
import re
import subprocess
import time

from simulator import TEST_API_KEY


def write_yaml_config(path, port, stations, interval="15s", api_key=TEST_API_KEY, addr="127.0.0.1",
                      extra=""):
    """A YAML configuration: stations are IDs or (ID, name) pairs."""
    lines = [f'api_key: "{api_key}"', f"port: {port}", f"interval: {interval}"]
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
