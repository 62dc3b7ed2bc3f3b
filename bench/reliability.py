#!/usr/bin/python3
"""Reliability bench: the long forms of the service's robustness checks, with a results table.

  bench/reliability.py --skyvane build/test/skyvane [--seconds 1800] [--phase-seconds 60]
                       [--connections 5000] [--stations 1000] [--out results.md]

1. Idle TLS keep-alive connections: RSS before, while --connections connections are held
   (each has had one scrape), and after they closed; the cost per connection.
2. Soak: bench/soak.py for --seconds (30 minutes by default) with a reload every second.
3. Upstream fault cycle at --stations stations: the observation service hangs, sends endless
   bodies, answers 500, refuses connections (simulator stopped) and recovers, --phase-seconds
   each, with scrapes going on throughout; then a stop during the hung refresh, timed.

Writes a markdown table to --out (and stdout). Exit status 1 when a check failed. Loopback
only; every step is bounded in time. Not run by CI (the soak alone takes 30 minutes).
"""
import argparse
import json
import os
import resource
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from conftest import Daemon, clean_env, free_port  # noqa: E402
from service_helpers import write_yaml_config  # noqa: E402

SIM = os.path.join(REPO, "tools", "obs_simulator.py")
KEY = "reliabilityKey0123456789"
HOST = "obs.skyvane.test"


# A stop lets a running fetch go on for 10 s before it cuts it, then the endpoint's shutdown
# grace (5 s) may pass; 2 s of scheduling slack on a busy machine.
STOP_BOUND = 10 + 5 + 2


def kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def mib(k):
    return f"{k / 1024:.1f} MiB"


class Sim:
    """The observation simulator on a fixed port, so that it can be stopped and started again."""

    def __init__(self, workdir, port):
        self.workdir, self.port, self.proc = workdir, port, None
        self.state = os.path.join(workdir, "state")
        os.makedirs(workdir, exist_ok=True)

    def start(self):
        ready = os.path.join(self.workdir, "ready.json")
        if os.path.exists(ready):
            os.remove(ready)
        self.proc = subprocess.Popen([sys.executable, SIM, "--quiet", "--port", str(self.port),
                                      "--ready-file", ready, "--state-dir", self.state, "--api-key", KEY],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.workdir, "sim.err"), "ab"))
        deadline = time.monotonic() + 30
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("simulator did not start")
            time.sleep(0.05)
        with open(ready) as f:
            self.ca = json.load(f)["ca"]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)

    def scenarios(self, table):
        req = f"PUT /_sim/scenarios HTTP/1.1\r\nHost: x\r\nContent-Length: {{}}\r\nConnection: close\r\n\r\n"
        body = json.dumps(table).encode()
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(req.format(len(body)).encode() + body)
            while s.recv(65536):
                pass

    def env(self):
        return clean_env(HTTPS_PROXY=f"http://127.0.0.1:{self.port}", SSL_CERT_FILE=self.ca)


def scrape(port, ctx=None, timeout=10.0):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
            s = ctx.wrap_socket(raw, server_hostname="localhost") if ctx else raw
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: r\r\nConnection: close\r\n\r\n")
            data = bytearray()
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
        return bytes(data).startswith(b"HTTP/1.1 200 ")
    except OSError:
        return False


class Scrapers:
    """Scrapes without pause from a few threads; counts whole 200 answers and failures."""

    def __init__(self, port, threads=2):
        self.port, self.ok, self.failed = port, 0, 0
        self.stop_ = threading.Event()
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(threads)]

    def run(self):
        while not self.stop_.is_set():
            good = scrape(self.port)
            with self.lock:
                if good:
                    self.ok += 1
                else:
                    self.failed += 1
            time.sleep(0.05)

    def take(self):
        with self.lock:
            out = (self.ok, self.failed)
            self.ok = self.failed = 0
        return out

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop_.set()
        for t in self.threads:
            t.join(timeout=30)


def idle_tls(a, rows, sim):
    port = free_port()
    leaf = os.path.join(sim.state, f"{HOST}.pem")
    key = os.path.join(sim.state, f"{HOST}.key")
    cfg = write_yaml_config(os.path.join(a.workdir, "tls.yaml"), port, ["ST-1"], interval="1m", api_key=KEY,
                            extra=f"tls:\n  enabled: true\n  cert: \"{leaf}\"\n  key: \"{key}\"\n")
    d = Daemon([a.skyvane, "-c", cfg], sim.env(), os.path.join(a.workdir, "tls.err"))
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    socks = []
    try:
        d.wait_for_port(port, timeout=60)
        # The baseline is a process that has served: one TLS scrape first, as a scraper makes
        # every interval, so that the handshake's code and the first render are not counted as
        # what the burst left behind.
        if not scrape(port, ctx):
            raise RuntimeError("the TLS endpoint did not answer a first scrape")
        time.sleep(1)
        before = kib(d.proc.pid, "VmRSS")
        t0 = time.monotonic()
        for _ in range(a.connections):
            raw = socket.create_connection(("127.0.0.1", port), timeout=30)
            s = ctx.wrap_socket(raw, server_hostname="localhost")
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: r\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(65536)
            length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0]
                         .split(b":")[1])
            body = head.split(b"\r\n\r\n", 1)[1]
            while len(body) < length:
                body += s.recv(65536)
            socks.append(s)
        opened = time.monotonic() - t0
        time.sleep(2)
        during = kib(d.proc.pid, "VmRSS")
        held_ok = scrape(port, ctx)
        for s in socks:
            s.close()
        socks = []
        time.sleep(5)
        after = kib(d.proc.pid, "VmRSS")
        per = (during - before) / a.connections
        rows.append(("idle TLS keep-alive connections", f"{a.connections} held ({opened:.0f} s to open)",
                     f"RSS {mib(before)} → {mib(during)} → {mib(after)} after close; {per:.1f} KiB each; "
                     f"scrape while held: {'ok' if held_ok else 'FAILED'}", held_ok))
    finally:
        for s in socks:
            s.close()
        d.stop(timeout=30)


def soak(a, rows):
    out = subprocess.run([sys.executable, os.path.join(HERE, "soak.py"), "--skyvane", a.skyvane,
                          "--seconds", str(a.seconds), "--workdir", os.path.join(a.workdir, "soak")],
                         capture_output=True, text=True, timeout=a.seconds + 600)
    lines = [l for l in out.stdout.splitlines() if l.strip()]
    rows.append(("soak, reload every second", f"{a.seconds:.0f} s", "; ".join(lines[:4]),
                 out.returncode == 0))


def fault_cycle(a, rows, sim):
    port = free_port()
    stations = [f"ST-{i}" for i in range(a.stations)]
    cfg = write_yaml_config(os.path.join(a.workdir, "faults.yaml"), port, stations, interval="10s", api_key=KEY)
    d = Daemon([a.skyvane, "-c", cfg], sim.env(), os.path.join(a.workdir, "faults.err"))
    try:
        d.wait_for_port(port, timeout=120)
        with Scrapers(port) as sc:
            # A hang comes last: a refresh stuck on it ends only with the per-request bound.
            for phase, table in [("endless body", "endless"), ("500", "status500"),
                                 ("refused", None), ("recovered", "normal"), ("hang", "hang")]:
                if table is None:
                    sim.stop()
                else:
                    if sim.proc.poll() is not None:
                        sim.start()
                    sim.scenarios({s: table for s in stations})
                time.sleep(a.phase_seconds)
                ok, failed = sc.take()
                rows.append((f"fault cycle, {a.stations} stations: {phase}", f"{a.phase_seconds:.0f} s",
                             f"scrapes {ok} ok, {failed} failed; RSS {mib(kib(d.proc.pid, 'VmRSS'))}, "
                             f"peak {mib(kib(d.proc.pid, 'VmHWM'))}", failed == 0 and ok > 0))
        t0 = time.monotonic()
        d.send_signal(signal.SIGTERM)
        code = d.proc.wait(timeout=300)
        took = time.monotonic() - t0
        rows.append(("stop during a hung refresh", f"{a.stations} stations",
                     f"exit {code} after {took:.2f} s", code == 0 and took < STOP_BOUND))
    finally:
        d.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--skyvane", required=True)
    ap.add_argument("--seconds", type=float, default=1800, help="soak duration")
    ap.add_argument("--phase-seconds", type=float, default=60)
    ap.add_argument("--connections", type=int, default=5000)
    ap.add_argument("--stations", type=int, default=1000)
    ap.add_argument("--workdir", default="/tmp/skyvane-reliability")
    ap.add_argument("--out", default=None, help="markdown results file")
    ap.add_argument("--only", choices=["tls", "soak", "faults"], action="append")
    a = ap.parse_args()
    a.skyvane = os.path.abspath(a.skyvane)
    os.makedirs(a.workdir, exist_ok=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, a.connections + 1024)), hard))
    only = set(a.only or ["tls", "soak", "faults"])
    rows = []
    sim = Sim(os.path.join(a.workdir, "sim"), free_port())
    sim.start()
    try:
        if "tls" in only:
            idle_tls(a, rows, sim)
        if "soak" in only:
            soak(a, rows)
        if "faults" in only:
            fault_cycle(a, rows, sim)
    finally:
        sim.stop()
    text = "| check | size | result | pass |\n|---|---|---|---|\n" + "".join(
        f"| {c} | {s} | {r} | {'yes' if ok else 'NO'} |\n" for c, s, r, ok in rows)
    print(text)
    if a.out:
        with open(a.out, "w") as f:
            f.write(text)
    return 0 if all(r[3] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
