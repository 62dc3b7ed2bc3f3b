#!/usr/bin/python3
"""Soak test: scrapes under load while the configuration is reloaded every second and the
station answers change at every refresh. Reports failed scrapes, memory and descriptors.

  bench/soak.py --skyvane build/test/skyvane [--minutes 30 | --seconds 60] [--stations 200]

Exit status 1 when a scrape failed (more than --max-failed-ratio of them), descriptors grew
(connections to the observation service aside: every station request of a refresh is in
flight at once, one connection each through the tunnel, so they only have to stay within the
station count), or resident memory grew
by more than --max-growth-mib after the warm-up. Everything runs on 127.0.0.1 and ends by itself.
"""
import argparse
import os
import signal
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from conftest import Daemon, free_port  # noqa: E402
from service_helpers import write_yaml_config  # noqa: E402
from simulator import Simulator  # noqa: E402


KINDS = {}


def scrape_once(port, timeout=10.0):
    """One plain HTTP/1.1 scrape on a new connection; True when a whole 200 answer came."""
    kind = "ok"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n")
            data = bytearray()
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
        head, _, body = bytes(data).partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200 "):
            kind = "status " + (head.split(b"\r\n")[0].decode(errors="replace") or "none (closed)")
        for line in head.split(b"\r\n"):
            if kind == "ok" and line.lower().startswith(b"content-length:") and \
                    len(body) != int(line.split(b":")[1]):
                kind = "short body"
    except OSError as e:
        kind = type(e).__name__
    KINDS[kind] = KINDS.get(kind, 0) + 1
    return kind == "ok"


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def fd_counts(pid, upstream_port):
    """(descriptors other than connections to the observation service, those connections).
    The second varies with the refreshes a reload cancels (their connections are closed), so
    only the first must stay flat, and the second within the client's cap."""
    inodes = set()
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if int(cols[2].rsplit(":", 1)[1], 16) == upstream_port:
                        inodes.add(cols[9])
        except OSError:
            pass
    other = upstream = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            upstream += 1
        else:
            other += 1
    return other, upstream


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--skyvane", required=True)
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--stations", type=int, default=200)
    ap.add_argument("--scrapers", type=int, default=4)
    ap.add_argument("--warmup", type=float, default=10)
    ap.add_argument("--max-growth-mib", type=float, default=16)
    ap.add_argument("--max-failed-ratio", type=float, default=0.0,
                    help="failed scrapes tolerated, as a share of all scrapes")
    ap.add_argument("--workdir", default="/tmp/skyvane-soak")
    a = ap.parse_args()
    duration = a.seconds if a.seconds is not None else a.minutes * 60
    os.makedirs(a.workdir, exist_ok=True)

    sim = Simulator(os.path.join(a.workdir, "sim"))
    port = free_port()
    cfg = os.path.join(a.workdir, "soak.yaml")
    stations = [f"SOAK-{i}" for i in range(a.stations)]
    write_yaml_config(cfg, port, stations, interval="1s")
    d = Daemon([os.path.abspath(a.skyvane), "-c", cfg], sim.env(), os.path.join(a.workdir, "skyvane.err"))
    ok = failed = 0
    lock = threading.Lock()
    stop = threading.Event()
    try:
        d.wait_for_port(port, timeout=60)

        def scraper():
            nonlocal ok, failed
            while not stop.is_set():
                good = scrape_once(port)
                with lock:
                    if good:
                        ok += 1
                    else:
                        failed += 1

        threads = [threading.Thread(target=scraper, daemon=True) for _ in range(a.scrapers)]
        for t in threads:
            t.start()
        start = time.monotonic()
        base = None
        reloads = 0
        samples = []
        while time.monotonic() - start < duration:
            time.sleep(1)
            # Every second a reload; every other one changes the station list (a real re-listen).
            reloads += 1
            write_yaml_config(cfg, port, stations[: a.stations - (reloads % 2)], interval="1s")
            d.send_signal(signal.SIGHUP)
            st = proc_status(d.proc.pid)
            rss = int(st["VmRSS"].split()[0])
            fds, upstream = fd_counts(d.proc.pid, sim.port)
            samples.append((time.monotonic() - start, rss, fds, upstream))
            if base is None and time.monotonic() - start >= min(a.warmup, duration / 3):
                base = (rss, fds)
        stop.set()
        for t in threads:
            t.join(timeout=30)
        end_rss, end_fds = samples[-1][1], samples[-1][2]
        base = base or samples[0][1:3]
        growth_mib = (end_rss - base[0]) / 1024
        print(f"duration {duration:.0f}s  reloads {reloads}  scrapes ok {ok}  failed {failed}")
        print(f"VmRSS after warm-up {base[0] / 1024:.1f} MiB  at end {end_rss / 1024:.1f} MiB  "
              f"growth {growth_mib:+.1f} MiB  peak {max(s[1] for s in samples) / 1024:.1f} MiB")
        max_upstream = max(s[3] for s in samples)
        print(f"open fds after warm-up {base[1]}  at end {end_fds}  max {max(s[2] for s in samples)}  "
              f"(besides at most {max_upstream} connections to the observation service)")
        errors = [l for l in d.logs() if l["level"] == "error"]
        print(f"error log lines {len(errors)}")
        print("outcomes", {k: v for k, v in sorted(KINDS.items())})
        code = d.stop(timeout=30)
        print(f"exit status {code}")
        bad = failed > a.max_failed_ratio * (ok + failed) or end_fds > base[1] + 4 or max_upstream > a.stations + 4 or growth_mib > a.max_growth_mib or code != 0 or errors
        return 1 if bad else 0
    finally:
        stop.set()
        d.kill()
        sim.stop()


if __name__ == "__main__":
    sys.exit(main())
