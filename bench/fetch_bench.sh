#!/usr/bin/env bash
# One fetch of N stations, measured from outside: wall time of the fetch, the client's CPU time,
# peak memory and the connections used, for each way of reaching the service:
#
#   sim    HTTP/1.1 from the simulator itself, through its CONNECT proxy (the tests' usual path)
#   h2     HTTP/2 from nginx in front of the simulator, reached by address (streams multiplexed)
#   h1     HTTP/1.1 from the same nginx on a port whose ALPN offers only http/1.1
#   h2tun  HTTP/2 from nginx, through the simulator's CONNECT proxy spliced to it (libcurl 7.88
#          cannot multiplex through a tunnel: one stream per connection at a time)
#
#   bench/fetch_bench.sh [BUILD_DIR] [COUNT ...]      (defaults: build, 1000 10000)
#   FETCH_BENCH_MODES="sim h2 h1 h2tun" selects the rows.
#
# Runs fetch_probe with --repeat 2: the first fetch opens its connections (TLS handshake each),
# the second reuses them. Loopback only; nginx and the simulator are stopped at the end. nginx
# and the simulator share the machine with the client, and the simulator (one Python process)
# answers every request, so these are upper bounds on the client's cost, not the service's speed.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 10000)
read -r -a modes <<<"${FETCH_BENCH_MODES:-sim h2 h1 h2tun}"

probe=$build/tools/fetch_probe/fetch_probe
[ -x "$probe" ] || { echo "fetch_probe not built in $build" >&2; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is not installed" >&2; exit 1; }

# Every station request of a fetch is in flight at once: over HTTP/1.1 (and through the proxy)
# that is one descriptor per station, in the probe, the simulator and nginx alike.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
chmod 755 "$work"
sim_pid=""
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill -QUIT "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
json_field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"; }

key=BENCHKEY0123456789
python3 "$here/tools/obs_simulator.py" --port 0 --ready-file "$work/ready.json" \
  --state-dir "$work" --api-key "$key" --record-limit 0 --quiet >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do [ -s "$work/ready.json" ] && break; sleep 0.1; done
port=$(json_field "$work/ready.json" port)
ca=$(json_field "$work/ready.json" ca)

h2=$(free_port)
h1=$(free_port)
mkdir -m 1777 "$work/tmp"
user=""
[ "$(id -u)" -ne 0 ] || user="user nobody nogroup;"
cat >"$work/nginx.conf" <<EOF
$user
daemon off;
worker_processes 1;
worker_rlimit_nofile 65536;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections 32768; }
http {
    access_log off;
    client_body_temp_path $work/tmp/body;
    proxy_temp_path $work/tmp/proxy;
    fastcgi_temp_path $work/tmp/fastcgi;
    uwsgi_temp_path $work/tmp/uwsgi;
    scgi_temp_path $work/tmp/scgi;
    upstream simulator { server 127.0.0.1:$port; keepalive 64; }
    server {
        listen 127.0.0.1:$h2 ssl http2;
        listen 127.0.0.1:$h1 ssl;
        ssl_certificate $(json_field "$work/ready.json" cert);
        ssl_certificate_key $(json_field "$work/ready.json" key);
        keepalive_requests 100000;
        location / {
            proxy_pass http://simulator;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host \$host;
        }
    }
}
EOF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx.err" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$h1") 2>/dev/null && break
  sleep 0.1
done

sim_ctl() { curl -s --noproxy '*' -X "$1" "http://127.0.0.1:$port/_sim/$2" ${3:+--data "$3"}; }

printf '%-7s %-6s %-6s %9s %9s %9s %9s %6s %6s\n' stations mode fetch wall_s cpu_s cpu/wall peak_MiB conns errors
for n in "${counts[@]}"; do
  mapfile -t ids < <(seq -f "KBENCH%06g" 1 "$n")
  for mode in "${modes[@]}"; do
    sim_ctl POST reset >/dev/null
    proxy="http://127.0.0.1:$port"
    base=()
    case $mode in
      sim) ;;
      h2tun) sim_ctl PUT forward "$h2" >/dev/null ;;
      h2) proxy=""; base=(--base-url "https://127.0.0.1:$h2/v2/pws/observations/current") ;;
      h1) proxy=""; base=(--base-url "https://127.0.0.1:$h1/v2/pws/observations/current") ;;
      *) echo "unknown mode $mode" >&2; exit 2 ;;
    esac
    env -u NO_PROXY -u no_proxy -u HTTPS_PROXY -u https_proxy -u SSL_CERT_DIR -u CURL_CA_BUNDLE \
      ${proxy:+HTTPS_PROXY="$proxy"} SSL_CERT_FILE="$ca" \
      /usr/bin/time -v -o "$work/time.txt" "$probe" --key "$key" --repeat 2 "${base[@]}" "${ids[@]}" \
      >"$work/out.json"
    python3 - "$n" "$mode" "$work/out.json" "$work/time.txt" <<'PY'
import json, re, sys
n, mode, out_path, time_path = sys.argv[1:5]
out = json.load(open(out_path))
t = open(time_path).read()
user = float(re.search(r"User time \(seconds\): ([\d.]+)", t).group(1))
sys_ = float(re.search(r"System time \(seconds\): ([\d.]+)", t).group(1))
rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", t).group(1)) / 1024
runs = out["runs"]
errors = ["none" if e is None else "yes" for e in out["errors"]]
complete = len(out["gauges"]["thermals_outdoor_temp"]) == int(n)
cpu = user + sys_
# CPU is measured for the whole process (both fetches); compare it with both fetches' wall time.
print(f"{n:<7} {mode:<6} {'1st':<6} {runs[0]:9.2f} {'':>9} {'':>9} {'':>9} {out['connections']:6} {errors[0]:>6}")
print(f"{n:<7} {mode:<6} {'2nd':<6} {runs[1]:9.2f} {cpu:9.2f} {cpu / sum(runs):9.3f} {rss:9.1f} {'':>6} {errors[1] if complete else 'lost':>6}")
for i, e in enumerate(out["errors"]):
    if e is not None:
        print(f"  fetch {i + 1}, last failure: {e[:200]}", file=sys.stderr)
PY
  done
done
