#!/usr/bin/env bash
# One fetch of N stations against the observation simulator, measured from outside:
# wall time of the fetch, the client's CPU time, peak memory and the connections used.
#
#   bench/fetch_bench.sh [BUILD_DIR] [COUNT ...]      (defaults: build, 1000 10000)
#
# Runs fetch_probe with --repeat 2: the first fetch opens its connections (proxy tunnel and TLS
# handshake each), the second reuses them. Loopback only; the simulator is stopped at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 10000)

probe=$build/src/weather/fetch_probe
[ -x "$probe" ] || { echo "fetch_probe not built in $build" >&2; exit 1; }

work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

key=BENCHKEY0123456789
python3 "$here/tools/obs_simulator.py" --port 0 --ready-file "$work/ready.json" \
  --state-dir "$work" --api-key "$key" --quiet >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do [ -s "$work/ready.json" ] && break; sleep 0.1; done
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/ready.json")
ca=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ca"])' "$work/ready.json")

printf '%-7s %-6s %9s %9s %9s %9s %8s %7s %6s\n' stations fetch wall_s cpu_s cpu/wall peak_MiB conns tunnels errors
for n in "${counts[@]}"; do
  mapfile -t ids < <(seq -f "KBENCH%06g" 1 "$n")
  curl -s -X POST "http://127.0.0.1:$port/_sim/reset" >/dev/null || true
  env -u NO_PROXY -u no_proxy -u SSL_CERT_DIR -u CURL_CA_BUNDLE \
    HTTPS_PROXY="http://127.0.0.1:$port" SSL_CERT_FILE="$ca" \
    /usr/bin/time -v -o "$work/time.txt" "$probe" --key "$key" --repeat 2 "${ids[@]}" >"$work/out.json"
  stats=$(curl -s "http://127.0.0.1:$port/_sim/stats")
  python3 - "$n" "$work/out.json" "$work/time.txt" "$stats" <<'PY'
import json, re, sys
n, out_path, time_path, stats = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
out = json.load(open(out_path))
t = open(time_path).read()
user = float(re.search(r"User time \(seconds\): ([\d.]+)", t).group(1))
sys_ = float(re.search(r"System time \(seconds\): ([\d.]+)", t).group(1))
rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", t).group(1)) / 1024
runs = out["runs"]
temps = out["gauges"]["thermals_outdoor_temp"]
errors = "none" if out["error"] is None else "yes"
cpu = user + sys_
# CPU is measured for the whole process (both fetches); compare it with both fetches' wall time.
print(f"{n:<7} {'1st':<6} {runs[0]:9.2f} {'':>9} {'':>9} {'':>9} {out['connections']:8} {stats.get('tunnels', 0):7} {errors:>6}")
print(f"{n:<7} {'2nd':<6} {runs[1]:9.2f} {cpu:9.2f} {cpu / sum(runs):9.3f} {rss:9.1f} {'':>8} {'':>7} {len(temps) == int(n)!s:>6}")
PY
done
