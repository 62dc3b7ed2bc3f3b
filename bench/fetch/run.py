#!/usr/bin/env python3
"""Fetch benchmark against a static upstream.

nginx on loopback answers every observation request with one fixed JSON over TLS (HTTP/2 on
one port, HTTP/1.1 on another), so the upstream costs nearly nothing; in the same run it
measures SkyVane's fetch (tools/fetch_probe, the service's own client), the Go peer
(bench/fetch/gofetch: net/http, encoding/json, client_golang gauges, the same concurrency) and
h2load (requests only) as the floor.

For each client and protocol it runs 1 fetch and 1+R fetches in separate processes, pinned to
one CPU (nginx to another), and reports the difference of their CPU time (user + system, from
wait4) divided by R times the stations: the CPU time per station request of a warm fetch, with
start-up and the first connections' handshakes cancelled out. Connections and TLS handshakes
per warm fetch come the same way from nginx's log (one line per request with its connection
serial and whether the TLS session was resumed); peak memory is the 1+R run's maximum RSS.

The OpenSSL clients (SkyVane's libcurl, h2load) and nginx run with OpenSSL's own defaults
(an empty configuration: TLS 1.3 with an X25519 key share, as Debian ships it) unless
--openssl-conf says otherwise; a machine-wide configuration that puts P-384 first makes every
OpenSSL handshake several times dearer than Go's, which has its own TLS stack.

Bad-input rows (separate nginx servers): a body truncated mid-JSON, `Connection: close` on every
answer (HTTP/1.1), a GOAWAY after 100 streams (HTTP/2, keepalive_requests 100). Each runs
SkyVane's fetch (and the Go peer's) several times and reports the failures per fetch, and the
descriptors and RssAnon after each fetch, which must come back to their resting values.

  bench/fetch/run.py [--build DIR] [--go BIN] [--repeat R] [--runs M] [--h1-concurrency C]
                     [--client-cpu N] [--nginx-cpu N] [--smoke] [--only h2,h1,bad]
                     [--bad-stations N] [--no-go] [N ...]

Defaults: build/bench (fetch_probe), N = 1000 10000, R = 4, M = 3 (medians). --smoke: N = 200,
R = 1, M = 1. Needs nginx (nginx-light), openssl, h2load (nghttp2-client), and for the Go peer
golang-go and golang-github-prometheus-client-golang-dev (built offline by
bench/load/build-go-peer.sh when missing). Everything listens on 127.0.0.1 only; every process
started here is ended on exit.
"""

import argparse
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PATH = "/v2/pws/observations/current"
KEY = "BENCHKEY0123456789"

# One observation as the service answers it (extra members included), about 700 bytes.
BODY = json.dumps({"observations": [{
    "stationID": "KBENCH000001", "obsTimeUtc": "2026-12-06T05:46:55Z",
    "obsTimeLocal": "2026-12-06 06:46:55", "neighborhood": "Loopback", "softwareType": "bench",
    "country": "NL", "solarRadiation": 12.5, "lon": 4.9, "realtimeFrequency": None,
    "epoch": 1765000015, "lat": 52.37, "uv": 1.0, "winddir": 225, "humidity": 81,
    "qcStatus": 1,
    "imperial": {"dewpt": 48.4, "elev": 121.0, "heatIndex": 52.3, "precipRate": 0.01,
                 "precipTotal": 0.12, "pressure": 30.01, "temp": 52.3, "windChill": 52.3,
                 "windGust": 9, "windSpeed": 5},
    "metric": {"dewpt": 9.1, "elev": 37.0, "heatIndex": 11.3, "precipRate": 0.3,
               "precipTotal": 3.1, "pressure": 1016.2, "temp": 11.3, "windChill": 11.3,
               "windGust": 14.4, "windSpeed": 8.2}}]}, separators=(",", ":"))
TRUNCATED = BODY[: len(BODY) // 2]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=10, check=None):
    """Until something listens on `port`; `check`, when given, is called between tries (to stop
    waiting for a process that has ended)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if check:
            check()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on port {port} after {seconds} s")


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def make_tls(work):
    ca_key, ca, key, csr, cert, ext = (os.path.join(work, n) for n in
                                       ("ca.key", "ca.pem", "leaf.key", "leaf.csr", "leaf.pem",
                                        "ext.cnf"))
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=bench CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


class Nginx:
    """nginx with one server per upstream kind; each logs a line per request."""

    KINDS = {
        # name: (http2, body, extra directives)
        "h2": (True, BODY, ""),
        "h1": (False, BODY, ""),
        "trunc_h2": (True, TRUNCATED, ""),
        "trunc_h1": (False, TRUNCATED, ""),
        "close_h1": (False, BODY, "keepalive_timeout 0;"),
        "goaway_h2": (True, BODY, "keepalive_requests 100;"),
    }

    def __init__(self, work, cert, key, cpu, openssl_conf=None, ports=None):
        """`ports`: the kinds to serve and the port of each (default: every kind, free ports)."""
        self.work = work
        self.log = os.path.join(work, "access.log")
        self.ports = ports or {k: free_port() for k in self.KINDS}
        servers = []
        for kind in self.ports:
            h2, body, extra = self.KINDS[kind]
            escaped = body.replace("\\", "\\\\").replace("'", "\\'")
            # Kept connections serve every request of a run unless the kind says otherwise.
            if "keepalive_requests" not in extra:
                extra += " keepalive_requests 10000000;"
            if "keepalive_timeout" not in extra:
                extra += " keepalive_timeout 300s;"
            servers.append(f"""
    server {{
        listen 127.0.0.1:{self.ports[kind]} ssl{' http2' if h2 else ''};
        ssl_certificate {cert};
        ssl_certificate_key {key};
        {extra}
        location = {PATH} {{
            default_type application/json;
            return 200 '{escaped}';
        }}
    }}""")
        os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
        user = "user nobody nogroup;" if os.getuid() == 0 else ""
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""{user}
daemon off;
worker_processes 1;
worker_rlimit_nofile 200000;
pid {work}/nginx.pid;
error_log {work}/nginx.err warn;
events {{ worker_connections 100000; }}
http {{
    log_format conn '$connection $ssl_session_reused $status $ssl_curve $ssl_protocol';
    access_log {self.log} conn;
    client_body_temp_path {work}/tmp/body;
    proxy_temp_path {work}/tmp/proxy;
    fastcgi_temp_path {work}/tmp/fastcgi;
    uwsgi_temp_path {work}/tmp/uwsgi;
    scgi_temp_path {work}/tmp/scgi;
    ssl_session_cache shared:bench:10m;
    # As a current service offers them (nginx 1.22's defaults stop at TLS 1.2 and P-384).
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ecdh_curve X25519:prime256v1:secp384r1;
{''.join(servers)}
}}
""")
        os.chmod(work, 0o755)
        env = dict(os.environ)
        if openssl_conf:
            env["OPENSSL_CONF"] = openssl_conf
        self.proc = subprocess.Popen(
            ["taskset", "-c", str(cpu), "/usr/sbin/nginx", "-p", work, "-c", conf, "-e",
             os.path.join(work, "nginx.err")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=raise_nofile,
            env=env)
        for port in self.ports.values():
            wait_port(port)

    def url(self, kind):
        return f"https://127.0.0.1:{self.ports[kind]}{PATH}"

    def reset_log(self):
        open(self.log, "w").close()

    def connections(self):
        """Connections that served requests since the last reset: all, and with a resumed
        TLS session."""
        first = {}
        with open(self.log) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0] not in first:
                    first[parts[0]] = parts[1] == "r"
        return len(first), sum(first.values())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def measured(argv, cpu, env=None, timeout=600):
    """Runs argv pinned to `cpu` (taskset execs it: one process); returns its standard output
    and error, exit status, CPU seconds (user + system), maximum RSS in KiB and wall seconds."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        proc = subprocess.Popen(["taskset", "-c", str(cpu)] + argv, stdout=out, stderr=err,
                                env=env, preexec_fn=raise_nofile)
        timer = threading.Timer(timeout, proc.kill)
        timer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        wall = time.monotonic() - start
        out.seek(0)
        err.seek(0)
        return (out.read().decode(), err.read().decode(), proc.returncode,
                usage.ru_utime + usage.ru_stime, usage.ru_maxrss, wall)


def station_ids(n):
    return [f"KBENCH{i:06d}" for i in range(1, n + 1)]


class Clients:
    def __init__(self, args, nginx, ca):
        self.args = args
        self.nginx = nginx
        self.ca = ca
        self.env = {k: v for k, v in os.environ.items()
                    if k.lower() not in ("https_proxy", "http_proxy", "no_proxy", "all_proxy")
                    and k not in ("SSL_CERT_DIR", "CURL_CA_BUNDLE")}
        self.env["SSL_CERT_FILE"] = ca
        if args.openssl_conf:
            self.env["OPENSSL_CONF"] = args.openssl_conf

    def concurrency(self, proto, n):
        # SkyVane's client starts every request of a fetch at once: over HTTP/1.1 a connection
        # each, over HTTP/2 streams on up to 4 connections (the rest wait for a stream).
        c = self.args.h1_concurrency if proto == "h1" else 0
        return n if c == 0 else min(n, c)

    def argv(self, client, kind, n, fetches, settle_ms=0):
        proto = "h2" if kind.endswith("h2") else "h1"
        url = self.nginx.url(kind)
        if client == "skyvane":
            ids = os.path.join(self.nginx.work, f"stations-{n}.txt")
            if not os.path.exists(ids):
                with open(ids, "w") as f:
                    f.write("\n".join(station_ids(n)) + "\n")
            return [self.args.probe, "--key", KEY, "--repeat", str(fetches), "--base-url", url,
                    "--settle-ms", str(settle_ms), "--stations-file", ids]
        if client == "go":
            return [self.args.go, "-url", url, "-ca", self.ca, "-stations", str(n), "-repeat",
                    str(fetches), "-concurrency", str(self.concurrency(proto, n))] + \
                (["-h1"] if proto == "h1" else [])
        # h2load: the same requests in flight, over as many connections as SkyVane's client
        # holds (HTTP/2: 4 connections of nginx's 128 streams each).
        conns = 4 if proto == "h2" else self.concurrency(proto, n)
        streams = min(128, -(-self.concurrency(proto, n) // conns))
        query = f"?apiKey={KEY}&format=json&numericPrecision=decimal&stationId=KBENCH000001&units=m"
        return ["h2load", "-n", str(n * fetches), "-c", str(conns), "-m", str(streams)] + \
            (["--h1"] if proto == "h1" else []) + [url + query]

    def run(self, client, kind, n, fetches, settle_ms=0):
        self.nginx.reset_log()
        out, err, rc, cpu, maxrss, wall = measured(self.argv(client, kind, n, fetches, settle_ms),
                                                   self.args.client_cpu, env=self.env)
        if rc != 0:
            raise SystemExit(f"{client} failed ({rc}): {err[-2000:]}")
        conns, resumed = self.nginx.connections()
        result = {"cpu": cpu, "maxrss": maxrss, "wall": wall, "conns": conns,
                  "resumed": resumed, "out": out}
        if client == "h2load":
            for line in out.splitlines():
                if line.startswith("requests:"):
                    result["failed"] = int(line.split()[9])
        else:
            result["json"] = json.loads(out)
        return result


def median(values):
    return statistics.median(values) if values else float("nan")


def warm_rows(clients, args, sizes):
    rows = []
    for n in sizes:
        for proto in [p for p in ("h2", "h1") if p in args.only]:
            for client in ("skyvane", "go", "h2load"):
                if client == "go" and not args.go:
                    continue
                ones, mores = [], []
                for _ in range(args.runs):
                    ones.append(clients.run(client, proto, n, 1))
                    mores.append(clients.run(client, proto, n, 1 + args.repeat))
                warm = args.repeat * n
                cpu = (median([r["cpu"] for r in mores]) - median([r["cpu"] for r in ones])) / warm
                conns = (median([r["conns"] for r in mores]) - median([r["conns"] for r in ones])) \
                    / args.repeat
                resumed = (median([r["resumed"] for r in mores]) -
                           median([r["resumed"] for r in ones])) / args.repeat
                first_conns = median([r["conns"] for r in ones])
                peak = median([r["maxrss"] for r in mores]) / 1024
                failures = 0
                for r in ones + mores:
                    if client == "skyvane":
                        failures += sum(e is not None for e in r["json"]["errors"])
                    elif client == "go":
                        failures += sum(r["json"]["failures"])
                    else:
                        failures += r.get("failed", 0)
                walls = [r["json"]["runs"][-1] for r in mores] if client != "h2load" else []
                firsts = [r["json"]["runs"][0] for r in ones] if client != "h2load" else []
                first_cpu = median([r["cpu"] for r in ones])
                rows.append({"n": n, "proto": proto, "client": client, "cpu_us": cpu * 1e6,
                             "first_conns": first_conns, "warm_conns": conns,
                             "warm_full": conns - resumed, "warm_resumed": resumed,
                             "peak_mib": peak, "failures": failures,
                             "warm_wall": median(walls) if walls else float("nan"),
                             "first_wall": median(firsts) if firsts else float("nan"),
                             "first_cpu": first_cpu})
                print(f"# {n} {proto} {client}: {cpu * 1e6:.1f} us/request, "
                      f"{conns:.1f} connections per warm fetch", file=sys.stderr, flush=True)
    return rows


def bad_rows(clients, args, n):
    rows = []
    for kind in ("trunc_h2", "trunc_h1", "close_h1", "goaway_h2"):
        for client in ("skyvane", "go"):
            if client == "go" and not args.go:
                continue
            fetches = 3
            # Descriptors and memory are read half a second after each fetch, once the client has
            # closed the connections it does not keep.
            r = clients.run(client, kind, n, fetches, settle_ms=500)
            j = r["json"]
            if client == "skyvane":
                failed = j["gauges"].get("skyvane_station_request_failures_total", {})
                requests = j["gauges"].get("skyvane_station_requests_total", {})
                row = {"failed": sum(failed.values()) / fetches,
                       "requests": sum(requests.values()) / fetches,
                       "error": next((e for e in j["errors"] if e), None),
                       "fds": j["fds"], "rss": j["rss_anon_kib"], "conns": j["connections"]}
            else:
                row = {"failed": sum(j["failures"]) / fetches, "requests": n,
                       "error": j["first_failure"] or None, "fds": [], "rss": [],
                       "conns": j["connections"]}
            row.update({"kind": kind, "client": client, "n": n, "nginx_conns": r["conns"],
                        "wall": j["runs"], "peak_mib": r["maxrss"] / 1024})
            rows.append(row)
            print(f"# bad {kind} {client}: {row['failed']:.0f} failed per fetch",
                  file=sys.stderr, flush=True)
    return rows


def report(rows, bad, args):
    print(f"Warm fetch, CPU per station request (1 vs 1+{args.repeat} fetches, medians of "
          f"{args.runs}); client on CPU {args.client_cpu}, nginx on CPU {args.nginx_cpu}; "
          f"load average {os.getloadavg()[0]:.1f}\n")
    print("| stations | protocol | client | CPU µs/request | vs Go | connections 1st fetch | "
          "connections per warm fetch (full / resumed handshakes) | 1st fetch s (process CPU s) | "
          "warm fetch s | peak RSS MiB | failures |")
    print("|---|---|---|---:|---:|---:|---|---|---:|---:|---:|")
    def seconds(v):
        return "" if v != v else f"{v:.3f}"

    go = {(r["n"], r["proto"]): r["cpu_us"] for r in rows if r["client"] == "go"}
    for r in rows:
        ratio = r["cpu_us"] / go[(r["n"], r["proto"])] if (r["n"], r["proto"]) in go else None
        print(f"| {r['n']:,} | {'HTTP/2' if r['proto'] == 'h2' else 'HTTP/1.1'} | {r['client']} | "
              f"{r['cpu_us']:.1f} | {'' if ratio is None else f'{ratio:.2f}'} | "
              f"{r['first_conns']:.0f} | {r['warm_conns']:.1f} ({r['warm_full']:.1f} / "
              f"{r['warm_resumed']:.1f}) | "
              f"{seconds(r['first_wall'])} ({r['first_cpu']:.2f}) | {seconds(r['warm_wall'])} | "
              f"{r['peak_mib']:.1f} | {r['failures']} |")
    if bad:
        print(f"\nBad upstream, {bad[0]['n']:,} stations, 3 fetches each\n")
        print("| upstream | client | failed / fetch | requests / fetch | connections (client / "
              "nginx) | descriptors after each fetch | RssAnon KiB after each fetch | "
              "fetch s | first failure |")
        print("|---|---|---:|---:|---|---|---|---|---|")
        for r in bad:
            err = (r["error"] or "none").replace("|", "\\|")
            if len(err) > 110:
                err = err[:110] + "…"
            print(f"| {r['kind']} | {r['client']} | {r['failed']:.0f} | {r['requests']:.0f} | "
                  f"{r['conns']} / {r['nginx_conns']} | {r['fds']} | {r['rss']} | "
                  f"{', '.join(f'{w:.2f}' for w in r['wall'])} | {err} |")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("sizes", nargs="*", type=int)
    p.add_argument("--build", default=os.path.join(REPO, "build/bench"))
    p.add_argument("--go", default=os.path.join(HERE, "gofetch/gofetch"))
    p.add_argument("--no-go", action="store_true")
    p.add_argument("--repeat", type=int, default=4)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--h1-concurrency", type=int, default=0,
                   help="HTTP/1.1 requests in flight (0: every station at once, as SkyVane)")
    p.add_argument("--client-cpu", type=int, default=3)
    p.add_argument("--nginx-cpu", type=int, default=2)
    p.add_argument("--only", default="h2,h1,bad")
    p.add_argument("--bad-stations", type=int, default=1000)
    p.add_argument("--smoke", action="store_true")
    p.add_argument("--openssl-conf", default="stock",
                   help="OpenSSL configuration of the OpenSSL clients and nginx: 'stock' (an "
                        "empty one: OpenSSL's own defaults, X25519 first, as Debian ships "
                        "them), 'system' (the machine's) or a file")
    args = p.parse_args()
    args.only = args.only.split(",")
    if args.smoke:
        args.sizes = args.sizes or [200]
        args.repeat, args.runs, args.bad_stations = 1, 1, 200
    args.sizes = args.sizes or [1000, 10000]
    args.probe = os.path.join(args.build, "tools/fetch_probe/fetch_probe")
    if not os.access(args.probe, os.X_OK):
        sys.exit(f"fetch_probe is not built in {args.build} (cmake --preset bench && "
                 "cmake --build --preset bench --target fetch_probe)")
    for tool in ("openssl", "h2load", "taskset"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed")
    if args.no_go:
        args.go = None
    elif not os.access(args.go, os.X_OK):
        subprocess.run([os.path.join(REPO, "bench/load/build-go-peer.sh"), args.go,
                        os.path.join(HERE, "gofetch")], check=True, stdout=subprocess.DEVNULL)
    raise_nofile()
    work = tempfile.mkdtemp(prefix="skyvane-fetch-")
    nginx = None
    if args.openssl_conf == "system":
        args.openssl_conf = None
    elif args.openssl_conf == "stock":
        args.openssl_conf = os.path.join(work, "openssl.cnf")
        open(args.openssl_conf, "w").close()
    try:
        ca, cert, key = make_tls(work)
        nginx = Nginx(work, cert, key, args.nginx_cpu, args.openssl_conf)
        clients = Clients(args, nginx, ca)
        rows = warm_rows(clients, args, args.sizes)
        bad = bad_rows(clients, args, args.bad_stations) if "bad" in args.only else []
        report(rows, bad, args)
    finally:
        if nginx:
            nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
