#!/usr/bin/python3
"""Basic authentication under a flood of wrong passwords: the authorized scraper's latency.

  bench/auth_flood.py --skyvane build/test/skyvane [--attackers 50] [--scrapes 400]

Starts the service with a web configuration holding one bcrypt user (cost 10, as htpasswd's
example), then times --scrapes sequential scrapes with the right credentials on one keep-alive
connection (as Prometheus scrapes): first alone, then while --attackers connections send wrong
passwords (a new one each time, so none is ever remembered) as fast as the service answers them.
The service runs on --server-cpus (4 by default: as many I/O threads, and the 2 bcrypt threads),
the scraper on a CPU of its own and the attackers on the remaining ones.
Prints a markdown table: the scraper's p50 and p99 in both phases, their ratio, and what the
attackers got (401s and 503s per second); and, measured before, the median time of a refusal
for a known user with a wrong password beside one for an unknown user. Loopback only; every phase is bounded in time.
"""
import argparse
import base64
import multiprocessing
import os
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from conftest import Daemon, free_port  # noqa: E402
from reliability import KEY, Sim  # noqa: E402
from service_helpers import read_answer, write_yaml_config  # noqa: E402

# bcrypt of "secret" at cost 10.
HASH = "$2b$10$JMVfFQ8JeZiDYi0LDI9OaOQkjXh89T2tNevWbrvw2uzeJrP4rqrbS"


def request(user, password):
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return f"GET /metrics HTTP/1.1\r\nHost: b\r\nAuthorization: Basic {token}\r\n\r\n".encode()


def attacker(port, connections, stop, counts):
    """One process: `connections` sockets, each sending a wrong password as soon as the last
    answer came, until `stop` is set."""
    socks = []
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        socks.append((s, s.makefile("rb")))
    n = 0
    for s, _ in socks:
        s.sendall(request("alice", f"wrong{os.getpid()}-{n}"))
        n += 1
    deadline = time.monotonic() + 300  # a bound even if nobody sets `stop`
    while not stop.is_set() and time.monotonic() < deadline:
        for s, f in socks:
            code = read_answer(f)
            with counts.get_lock():
                counts[0 if code == 401 else 1] += 1
            s.sendall(request("alice", f"wrong{os.getpid()}-{n}"))
            n += 1


def timed_scrapes(port, seconds):
    """Scrapes with the right credentials for `seconds`, 10 ms apart; (p50, p99, count)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        f = s.makefile("rb")
        req = request("alice", "secret")
        s.sendall(req)
        assert read_answer(f) == 200, "the right credentials were refused"
        times = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(0.01)
            t0 = time.perf_counter()
            s.sendall(req)
            code = read_answer(f)
            times.append(time.perf_counter() - t0)
            assert code == 200, f"scrape answered {code}"
    times.sort()
    return times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.99))], len(times)


def refusal_times(port, users=("alice", "mallory"), rounds=15):
    """Median time of a refusal for each of `users`, asked in turn on one connection, each time
    with a new wrong password (so the machine's load falls on both alike)."""
    times = {u: [] for u in users}
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        f = s.makefile("rb")
        for i in range(rounds):
            for u in users:
                t0 = time.perf_counter()
                s.sendall(request(u, f"nope{i}"))
                assert read_answer(f) == 401
                times[u].append(time.perf_counter() - t0)
    return [sorted(times[u])[rounds // 2] for u in users]


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--skyvane", required=True)
    ap.add_argument("--attackers", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--processes", type=int, default=5)
    ap.add_argument("--server-cpus", default="0-3",
                    help="CPUs of the service (taskset list); the clients take the others")
    args = ap.parse_args()
    server_cpus = parse_cpus(args.server_cpus)
    client_cpus = sorted(os.sched_getaffinity(0) - server_cpus)
    if len(client_cpus) < 2:
        sys.exit("need at least two CPUs outside --server-cpus for the clients")

    work = tempfile.mkdtemp(prefix="skyvane-auth-flood-")
    sim = Sim(os.path.join(work, "sim"), free_port())
    sim.start()
    d = None
    try:
        port = free_port()
        web = os.path.join(work, "web.yml")
        with open(web, "w") as f:
            f.write(f"basic_auth_users:\n  alice: {HASH}\n")
        cfg = write_yaml_config(os.path.join(work, "c.yaml"), port, [f"ST{i}" for i in range(100)],
                                interval="1h", api_key=KEY, extra=f"web_config_file: {web}\n")
        d = Daemon(["taskset", "-c", args.server_cpus, args.skyvane, "-c", cfg], sim.env(),
                   os.path.join(work, "skyvane.err"))
        # The scraper on a CPU of its own, the attackers on the rest.
        os.sched_setaffinity(0, {client_cpus[0]})
        d.wait_for_port(port, timeout=60)

        known, unknown = refusal_times(port)
        alone = timed_scrapes(port, args.seconds)
        counts = multiprocessing.Array("q", 2)
        stop = multiprocessing.Event()
        per = [args.attackers // args.processes + (1 if i < args.attackers % args.processes else 0)
               for i in range(args.processes)]
        procs = [multiprocessing.Process(target=attacker, args=(port, n, stop, counts))
                 for n in per if n > 0]
        for p in procs:
            p.start()
            os.sched_setaffinity(p.pid, set(client_cpus[1:]))
        time.sleep(2)  # every attacker connected and busy
        with counts.get_lock():
            start = (counts[0], counts[1])
        t0 = time.monotonic()
        flooded = timed_scrapes(port, args.seconds)
        elapsed = time.monotonic() - t0
        with counts.get_lock():
            got = (counts[0] - start[0], counts[1] - start[1])
        stop.set()
        for p in procs:
            p.join(timeout=30)
            if p.is_alive():
                p.terminate()
        ms = lambda s: f"{s * 1000:.2f} ms"  # noqa: E731
        rate = lambda n: f"{n / elapsed:.0f}/s"  # noqa: E731
        print("| phase | scrapes | scraper p50 | scraper p99 | attackers' 401 | attackers' 503 |")
        print("|---|---|---|---|---|---|")
        print(f"| alone | {alone[2]} | {ms(alone[0])} | {ms(alone[1])} | — | — |")
        print(f"| {args.attackers} connections with wrong passwords | {flooded[2]} | "
              f"{ms(flooded[0])} | {ms(flooded[1])} | {rate(got[0])} | {rate(got[1])} |")
        print(f"\np99 ratio: {flooded[1] / alone[1]:.2f} (goal at most 3)")
        print(f"refusal, median: known user {ms(known)}, unknown user {ms(unknown)} "
              f"(ratio {unknown / known:.2f})")
    finally:
        if d is not None:
            d.stop()
        sim.stop()


if __name__ == "__main__":
    main()
