#!/usr/bin/env python3
"""Scale benchmark: the service itself with many stations against the static upstream, then its
scrape beside nginx serving the same bytes, in one run.

The upstream is bench/fetch/run.py's static nginx (one fixed JSON for every observation request,
TLS with HTTP/2, OpenSSL's own defaults) on a fixed port, because the service's observation host
is a build setting: the binary must be built with -DSKYVANE_OBSERVATION_HOST=127.0.0.1:PORT, and
it trusts the benchmark's throwaway CA through SSL_CERT_FILE. The service runs with N stations and
an interval long enough for its first fetch, one warm refresh (the first tick) and the scrape
runs before the next tick:

- first fetch: wall time from the service's own skyvane_fetch_duration_seconds, CPU time
  (user + system of all its threads, /proc/PID/stat) from start to the endpoint opening, which
  includes reading the configuration;
- warm fetch: the same gauge after the first tick, CPU time from just before the tick to the
  moment the process has been idle for a second;
- memory: VmHWM after the first fetch, VmHWM over the warm fetch alone (reset through
  /proc/PID/clear_refs after the first scrape), VmRSS, RssAnon and descriptors 3 s after each;
- the first plain scrape after the warm fetch, which renders the refreshed families afresh:
  wall time and the service's CPU time;
- then bench/load/run.sh --attach scrapes the running service and nginx serving its own scrape
  as a static file (and `gzip -6` of it through gzip_static) with wrk, plain and gzip: scrapes/s,
  CPU ms per scrape and CPU %, one scraper's latency.

The service, wrk and nginx each run pinned to a CPU of their own (by default 12, 13 and 14; the
upstream nginx shares the scrape peer's CPU, idle by then). Everything listens on 127.0.0.1 only;
every process started here is ended on exit.

  bench/scale/run.py [--skyvane BIN] [--port P] [--interval S] [--duration S] [--runs R]
                     [--service-cpu C] [--client-cpu C] [--nginx-cpu C] [N]

Defaults: N = 99998 (a configuration holds at most 100,000 values: the root, the station list and
an element a station in XML; the other formats take two or more values a station),
build/scale/skyvane, port 18443, interval 120 s, wrk runs of 5 s, 1 run.
Build: cmake -S . -B build/scale -G Ninja -DCMAKE_BUILD_TYPE=Release
         -DSKYVANE_OBSERVATION_HOST=127.0.0.1:18443 -DSKYVANE_BUILD_TESTS=OFF
       cmake --build build/scale --target skyvane
Needs nginx (nginx-light), openssl, wrk, curl, taskset.
"""

import argparse
import importlib.util
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

_spec = importlib.util.spec_from_file_location("fetch_bench",
                                               os.path.join(REPO, "bench/fetch/run.py"))
fetch = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fetch)

HZ = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def memory(pid):
    """VmHWM, VmRSS and RssAnon in MiB, and the open descriptors."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmHWM", "VmRSS", "RssAnon"):
                out[name] = int(value.split()[0]) / 1024
    out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return out


def scrape(url):
    """The plain scrape's figures: fetch duration, requests and failures over all stations, and
    the stations with a temperature, and the seconds the answer took to arrive."""
    start = time.monotonic()
    with urllib.request.urlopen(url, timeout=120) as r:
        body = r.read().decode()
    fig = {"seconds": time.monotonic() - start, "bytes": len(body), "requests": 0.0, "failures": 0.0, "temps": 0, "duration": None}
    for line in body.splitlines():
        if line.startswith("skyvane_fetch_duration_seconds"):
            fig["duration"] = float(line.rsplit(" ", 1)[1])
        elif line.startswith("skyvane_station_requests_total{"):
            fig["requests"] += float(line.rsplit(" ", 1)[1])
        elif line.startswith("skyvane_station_request_failures_total{"):
            fig["failures"] += float(line.rsplit(" ", 1)[1])
        elif line.startswith("thermals_outdoor_temp{"):
            fig["temps"] += 1
    return fig


def alive(proc, log):
    if proc.poll() is not None:
        with open(log) as f:
            tail = f.read()[-2000:]
        sys.exit(f"the service ended with status {proc.returncode}:\n{tail}")


def wait_fetch(proc, log, seconds):
    """Waits for CPU use to start and then for a second without any; returns the CPU seconds
    at that point."""
    end = time.monotonic() + seconds
    start = cpu_seconds(proc.pid)
    while cpu_seconds(proc.pid) - start < 0.05:
        alive(proc, log)
        if time.monotonic() > end:
            sys.exit("no refresh started")
        time.sleep(0.05)
    last, still = cpu_seconds(proc.pid), time.monotonic()
    while time.monotonic() - still < 1.0:
        alive(proc, log)
        if time.monotonic() > end:
            sys.exit("the refresh did not end")
        time.sleep(0.1)
        now = cpu_seconds(proc.pid)
        if now - last > 1.5 / HZ:
            last, still = now, time.monotonic()
    return last


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("stations", nargs="?", type=int, default=99998)
    p.add_argument("--skyvane", default=os.path.join(REPO, "build/scale/skyvane"))
    p.add_argument("--port", type=int, default=18443, help="the upstream port the build names")
    p.add_argument("--interval", type=int, default=120, help="refresh interval, seconds")
    p.add_argument("--duration", type=int, default=5, help="seconds per wrk run")
    p.add_argument("--runs", type=int, default=1, help="wrk runs per figure (median)")
    p.add_argument("--service-cpu", type=int, default=12)
    p.add_argument("--client-cpu", type=int, default=13)
    p.add_argument("--nginx-cpu", type=int, default=14)
    args = p.parse_args()
    # The base URL is compiled in; its host and the start of its path are enough to recognise it.
    base = f"https://127.0.0.1:{args.port}{fetch.PATH[:8]}".encode()
    with open(args.skyvane, "rb") as f:
        if base not in f.read():
            sys.exit(f"{args.skyvane} does not ask {base.decode()}...: build it as this script's "
                     "header says")
    fetch.raise_nofile()
    work = tempfile.mkdtemp(prefix="skyvane-scale-")
    openssl_conf = os.path.join(work, "openssl.cnf")
    open(openssl_conf, "w").close()
    nginx = proc = None
    try:
        ca, cert, key = fetch.make_tls(work)
        nginx = fetch.Nginx(work, cert, key, args.nginx_cpu, openssl_conf, ports={"h2": args.port})
        port = fetch.free_port()
        # XML: an element a station, the densest of the formats under the bound on values.
        conf = os.path.join(work, "skyvane.xml")
        with open(conf, "w") as f:
            f.write(f'<config key="{fetch.KEY}" addr="127.0.0.1" port="{port}" '
                    f'intvl="{args.interval * 10**9}">\n<stations>\n')
            f.writelines(f'<station id="{s}"/>\n' for s in fetch.station_ids(args.stations))
            f.write("</stations>\n</config>\n")
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("https_proxy", "http_proxy", "no_proxy", "all_proxy")
               and k not in ("SSL_CERT_DIR", "CURL_CA_BUNDLE", "SKYV_DEBUG", "SKYV_CFG",
                             "NOTIFY_SOCKET")}
        env.update(SSL_CERT_FILE=ca, OPENSSL_CONF=openssl_conf)
        log = os.path.join(work, "skyvane.log")
        started = time.monotonic()
        proc = subprocess.Popen(["taskset", "-c", str(args.service_cpu), args.skyvane, "-c", conf],
                                stdout=subprocess.DEVNULL, stderr=open(log, "w"), env=env,
                                preexec_fn=fetch.raise_nofile)
        fetch.wait_port(port, 900, check=lambda: alive(proc, log))
        opened = time.monotonic() - started
        first_cpu = cpu_seconds(proc.pid)
        first_peak = memory(proc.pid)["VmHWM"]
        time.sleep(3)
        first_rest = memory(proc.pid)
        url = f"http://127.0.0.1:{port}/metrics"
        first = scrape(url)
        scraped = memory(proc.pid)
        with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
            f.write("5")  # VmHWM from here on: the warm fetch's own peak
        if time.monotonic() - started > args.interval - 1:
            sys.exit(f"--interval {args.interval} is too short: the first fetch and its scrape "
                     "took longer")
        before = cpu_seconds(proc.pid)
        after = wait_fetch(proc, log, args.interval + 900)
        warm_peak = memory(proc.pid)["VmHWM"]
        time.sleep(3)
        warm_rest = memory(proc.pid)
        # The first scrape after a fetch renders the weather families afresh; later ones reuse
        # the cached renders, which is what the wrk rows measure.
        cpu0 = cpu_seconds(proc.pid)
        warm = scrape(url)
        render_cpu = cpu_seconds(proc.pid) - cpu0
        print(f"# fetches done; scraping (service on CPU {args.service_cpu}, wrk on "
              f"{args.client_cpu}, nginx on {args.nginx_cpu})", file=sys.stderr, flush=True)
        load = subprocess.run(
            [os.path.join(REPO, "bench/load/run.sh"), "--attach", url, str(proc.pid), "--no-go",
             "--server-cpu", str(args.service_cpu), "--client-cpu", str(args.client_cpu),
             "--peer-cpu", str(args.nginx_cpu), "--duration", str(args.duration), "--runs",
             str(args.runs), str(args.stations)], stdout=subprocess.PIPE, text=True, check=True)
        last = scrape(url)
        n = args.stations
        print(f"Scale, {n:,} stations, {time.strftime('%Y-%m-%dT%H:%MZ', time.gmtime())}, "
              f"interval {args.interval} s; load average {os.getloadavg()[0]:.1f}\n")
        print("| fetch | wall s | CPU s | CPU µs / station | stations with values | failures | "
              "peak VmHWM MiB | VmRSS MiB at rest | RssAnon MiB at rest | descriptors at rest |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        rows = (("first", first, first_cpu, first_peak, first_rest),
                ("warm (first tick)", warm, after - before, warm_peak, warm_rest))
        for name, fig, cpu, peak, rest in rows:
            print(f"| {name} | {fig['duration']:.2f} | {cpu:.2f} | {cpu * 1e6 / n:.0f} | "
                  f"{fig['temps']:,} | {fig['failures']:.0f} | {peak:.1f} | {rest['VmRSS']:.1f} | "
                  f"{rest['RssAnon']:.1f} | {rest['fds']} |")
        print(f"\nWall time: the service's own gauge; CPU: the first row's from start to the "
              f"endpoint opening ({opened:.2f} s, the configuration read included). After the "
              f"first plain scrape ({warm['bytes']:,} bytes), before the warm fetch: VmRSS "
              f"{scraped['VmRSS']:.1f} MiB, RssAnon {scraped['RssAnon']:.1f} MiB. Requests over "
              f"all stations after the first fetch {first['requests']:,.0f}, after the warm "
              f"{warm['requests']:,.0f}, after the scrapes {last['requests']:,.0f} (a third fetch "
              "overlapped the scrapes if it grew). The first plain scrape after the warm fetch "
              f"(the weather families rendered afresh): {warm['seconds'] * 1e3:.0f} ms, service CPU "
              f"{render_cpu * 1e3:.0f} ms.\n")
        sys.stdout.write(load.stdout)
    finally:
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if nginx:
            nginx.stop()
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    main()
