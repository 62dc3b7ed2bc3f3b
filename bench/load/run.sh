#!/usr/bin/env bash
# Side-by-side scrape load: SkyVane, the Go client peer and nginx serving the same bytes as a
# static file, each for N stations, measured in the same run with wrk on loopback: 32
# connections on two client threads, and one scraper alone for its latency; each figure is the
# median of three runs, with the server's CPU time per scrape beside it.
#
#   bench/load/run.sh [options] [N ...]        (default N: 1000 10000)
#     --smoke          N=100, 2 s runs, no Go peer unless it is built: checks that the harness works
#     --duration S     seconds per wrk run (default 10)
#     --skyvane BIN    SkyVane binary (default $SKYVANE_BIN or build/load/skyvane; built with
#                      -DSKYVANE_OBSERVATION_HOST=obs.skyvane.test)
#     --go BIN         Go peer (default bench/load/goexporter/goexporter; built when missing)
#     --no-go          leave the Go peer out
#     --out DIR        keep scrapes, logs and the results table there (default: a temporary folder,
#                      removed at the end)
#     --runs R         runs per figure, the median is kept (default 3)
#     --attach URL PID scrape a SkyVane that already runs (its /metrics URL and process id) for the
#                      one N given, instead of starting one behind the simulator; the Go peer, the
#                      other answers and the concurrent scrapers are left out
#     --server-cpu C   CPU of the servers (default 0); --peer-cpu C: of nginx (default: the same)
#     --client-cpu C   CPU of wrk (default 1)
#
# Needs: curl, wrk, nginx (nginx-light), taskset, /usr/bin/python3; for the peer golang-go and
# golang-github-prometheus-client-golang-dev. Servers run on CPU 0, wrk on CPU 1 unless told.
# Everything listens on 127.0.0.1 only; every process started here is ended on exit.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
python=/usr/bin/python3
[ -x "$python" ] || python=python3

smoke=0
duration=10
skyvane_bin=${SKYVANE_BIN:-$repo/build/load/skyvane}
go_bin=$here/goexporter/goexporter
use_go=1
out=
runs=3
attach_url=
attach_pid=
srv_cpu=0
cli_cpu=1
peer_cpu=
sizes=()
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 ;;
    --duration) duration=$2; shift ;;
    --skyvane) skyvane_bin=$2; shift ;;
    --go) go_bin=$2; shift ;;
    --no-go) use_go=0 ;;
    --out) out=$2; shift ;;
    --runs) runs=$2; shift ;;
    --attach) attach_url=$2 attach_pid=$3; shift 2 ;;
    --server-cpu) srv_cpu=$2; shift ;;
    --client-cpu) cli_cpu=$2; shift ;;
    --peer-cpu) peer_cpu=$2; shift ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    [0-9]*) sizes+=("$1") ;;
    *) echo "$0: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
c32_secs=20
if [ "$smoke" = 1 ]; then
  duration=2
  c32_secs=2
  [ ${#sizes[@]} -gt 0 ] || sizes=(100)
fi
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000)
case $duration in ''|*[!0-9]*) echo "$0: --duration takes whole seconds" >&2; exit 2 ;; esac
case $runs in ''|*[!0-9]*|0) echo "$0: --runs takes a positive whole number" >&2; exit 2 ;; esac
[ "$smoke" = 0 ] || runs=1
if [ -n "$attach_url" ]; then
  if [ ${#sizes[@]} -ne 1 ] || ! kill -0 "$attach_pid" 2>/dev/null; then
    echo "$0: --attach takes the URL and the id of a running process, and one N" >&2
    exit 2
  fi
  use_go=0
fi
if [ "$duration" -lt 1 ] || [ "$duration" -gt 300 ]; then
  echo "$0: --duration 1..300" >&2
  exit 2
fi

for tool in curl wrk nginx taskset gzip openssl; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    echo "$0: $tool not found (apt-get install curl wrk nginx-light util-linux gzip)" >&2
    exit 1
  fi
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
if [ -z "$attach_url" ] && [ ! -x "$skyvane_bin" ]; then
  echo "$0: no SkyVane binary at $skyvane_bin (cmake -S . -B build/load -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKYVANE_OBSERVATION_HOST=obs.skyvane.test -DSKYVANE_BUILD_TESTS=OFF && cmake --build build/load --target skyvane)" >&2
  exit 1
fi
if [ "$use_go" = 1 ] && [ ! -x "$go_bin" ]; then
  if [ "$smoke" = 1 ] || ! command -v go >/dev/null; then
    echo "note: Go peer not built ($go_bin); left out" >&2
    use_go=0
  else
    echo "building the Go peer..." >&2
    "$here/build-go-peer.sh" "$go_bin" >&2
  fi
fi
cpus=$(nproc)
[ "$cpus" -ge 2 ] || cli_cpu=0
[ -n "$peer_cpu" ] || peer_cpu=$srv_cpu

keep_out=1
if [ -z "$out" ]; then
  out=$(mktemp -d -t skyvane-load.XXXXXX)
  keep_out=0
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
# nginx workers may drop to an unprivileged user; they must read the served files.
chmod 755 "$out"

pids=()
sim_pid=
cleanup() {
  local p
  for p in "${pids[@]}" $sim_pid; do
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}" $sim_pid; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [ "$keep_out" = 0 ]; then rm -rf "$out"; else echo "results kept in $out" >&2; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log() { echo "[$(date +%H:%M:%S)] $*" >&2; }

free_port() {
  "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# stop_pid PID: ends one process started here and forgets it.
stop_pid() {
  local p=$1 rest=() q
  kill -TERM "$p" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  for q in "${pids[@]}"; do [ "$q" = "$p" ] || rest+=("$q"); done
  pids=("${rest[@]+"${rest[@]}"}")
}

# wait_http URL PID SECONDS: until URL answers 200, the process dies or time runs out.
wait_http() {
  local url=$1 pid=$2 limit=$3 i
  for i in $(seq $((limit * 10))); do
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url" || true)" = 200 ]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

status_kib() {  # status_kib PID FIELD: a /proc status field in KiB
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0
}

# memory_row N NAME PID: resident memory at rest, split into anonymous and file-backed pages, and
# the proportional share (PSS), which counts a shared library's pages once across processes.
memory_row() {
  local pss
  pss=$(awk '$1 == "Pss:" { print $2 }' "/proc/$3/smaps_rollup" 2>/dev/null || echo 0)
  awk -v n="$1" -v name="$2" -v rss="$(status_kib "$3" VmRSS)" -v anon="$(status_kib "$3" RssAnon)" \
    -v file="$(status_kib "$3" RssFile)" -v pss="${pss:-0}" \
    'BEGIN { printf "| %s | %s | %.1f | %.1f | %.1f | %.1f |\n", n, name, rss / 1024, anon / 1024, file / 1024, pss / 1024 }'
}

# scrape NAME URL: plain body to $dir/NAME.txt; prints "plain_bytes gzip_bytes content_encoding".
scrape() {
  local name=$1 url=$2 plain gz enc
  plain=$(curl -s --max-time 60 -o "$dir/$name.txt" -w '%{size_download}' "$url")
  gz=$(curl -s --compressed --max-time 60 -o "$dir/$name.gz.txt" -w '%{size_download}' "$url")
  enc=$(curl -s --max-time 60 -H 'Accept-Encoding: gzip' -o /dev/null -D - "$url" |
        tr -d '\r' | awk -F': *' 'tolower($1) == "content-encoding" { print $2 }')
  echo "$plain $gz ${enc:-none}"
}

# cpu_ticks PID: user plus system CPU time (clock ticks) of a process and its children (the
# nginx worker), all threads included.
cpu_ticks() {
  local p t=0 c
  for p in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    c=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)
    t=$((t + c))
  done
  echo "$t"
}

# load NAME URL PID THREADS CONNS SECONDS TIMEOUT [HEADER]: runs wrk pinned to the client CPU;
# prints "req_per_s socket_errors timeouts non2xx server_cpu_ms_per_scrape server_cpu_percent
# p50_latency_ms". The CPU time per scrape is what the server spent, so it holds up better than
# the rate on a busy machine.
load() {
  local name=$1 url=$2 pid=$3 threads=$4 conns=$5 secs=$6 timeout=$7 hdr=${8:-} f t0 t1
  f=$dir/wrk-$name.txt
  local args=("-t$threads" "-c$conns" "-d${secs}s" --timeout "${timeout}s" --latency)
  [ -z "$hdr" ] || args+=(-H "$hdr")
  t0=$(cpu_ticks "$pid")
  taskset -c "$cli_cpu" wrk "${args[@]}" "$url" >"$f" 2>&1 || true
  t1=$(cpu_ticks "$pid")
  awk -v ticks=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v secs="$secs" '
    function ms(t) {
      if (t ~ /us$/) return substr(t, 1, length(t) - 2) / 1000
      if (t ~ /ms$/) return substr(t, 1, length(t) - 2) + 0
      if (t ~ /m$/) return substr(t, 1, length(t) - 1) * 60000
      if (t ~ /s$/) return substr(t, 1, length(t) - 1) * 1000
      return t + 0
    }
    / requests in / { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    /Socket errors:/ { gsub(",", ""); err = $4 + $6 + $8; to = $10 }
    /Non-2xx or 3xx responses:/ { bad = $5 }
    END {
      cpu = (n > 0) ? sprintf("%.3f", ticks * 1000 / hz / n) : "-"
      pct = sprintf("%.0f", ticks * 100 / hz / secs)
      lat = (n > 0 && p50 != "") ? sprintf("%.3f", p50) : "-"
      printf "%s %d %d %d %s %s %s\n", (rps == "" ? "0" : rps), err, to, bad, cpu, pct, lat
    }' "$f"
}

# measure NAME URL PID THREADS CONNS [HEADER]: load() $runs times; prints the median of each
# figure ("req_per_s errors timeouts non2xx cpu_ms cpu_percent p50_ms"; errors summed).
measure() {
  local name=$1 url=$2 pid=$3 threads=$4 conns=$5 hdr=${6:-} i
  for i in $(seq "$runs"); do
    load "$name-$i" "$url" "$pid" "$threads" "$conns" "$duration" 10 "$hdr"
  done | awk '
    function median(col,   k, m, tmp, j, x) {
      m = 0
      for (k = 1; k <= NR; k++) if (v[k, col] != "-") tmp[++m] = v[k, col] + 0
      if (m == 0) return "-"
      for (k = 2; k <= m; k++) { x = tmp[k]; for (j = k - 1; j >= 1 && tmp[j] > x; j--) tmp[j + 1] = tmp[j]; tmp[j + 1] = x }
      return (m % 2) ? tmp[(m + 1) / 2] : (tmp[m / 2] + tmp[m / 2 + 1]) / 2
    }
    { for (c = 1; c <= 7; c++) v[NR, c] = $c; e += $2; t += $3; b += $4 }
    END { printf "%s %d %d %d %s %s %s\n", median(1), e, t, b, median(5), median(6), median(7) }'
}

# scrapers NAME URL PID: 32 concurrent scrapers, each a curl loop with a 10 s limit per scrape
# (Prometheus' default scrape time-out) for $c32_secs seconds, pinned to the client CPU. wrk
# counts a time-out only for a scrape that completes late, never for one that does not end, so
# curl does this job; its rate is bound by starting curl processes, so only the count of
# completed scrapes is shown. Prints "completed max_seconds timeouts errors".
scrapers() {
  local name=$1 url=$2 k started=() p
  rm -rf "$dir/c32-$name.d"
  mkdir -p "$dir/c32-$name.d"
  for k in $(seq 32); do
    (
      end=$((SECONDS + c32_secs)) i=0
      while [ "$SECONDS" -lt "$end" ] && [ "$i" -lt 100000 ]; do
        i=$((i + 1)) rc=0
        r=$(taskset -c "$cli_cpu" curl -s -o /dev/null --max-time 10 -w '%{http_code} %{time_total}' "$url") || rc=$?
        echo "$rc $r"
      done
    ) >"$dir/c32-$name.d/$k" 2>/dev/null &
    started+=($!)
    pids+=($!)
  done
  for p in "${started[@]}"; do wait "$p" 2>/dev/null || true; done
  local rest=() q
  for q in "${pids[@]}"; do
    case " ${started[*]} " in *" $q "*) ;; *) rest+=("$q") ;; esac
  done
  pids=("${rest[@]+"${rest[@]}"}")
  cat "$dir/c32-$name.d"/* >"$dir/c32-$name.txt"
  rm -rf "$dir/c32-$name.d"
  awk '
    $1 == 0 && $2 == 200 { ok++; if ($3 > max) max = $3; next }
    $1 == 28 { to++; next }
    { err++ }
    END { printf "%d %.2fs %d %d\n", ok, max, to, err }' "$dir/c32-$name.txt"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }

# A run that completed no scrape bounds the rate: fewer than one per run.
rate() { awk -v r="$1" -v d="$duration" 'BEGIN { if (r + 0 > 0) print r; else printf "<%.2g", 1 / d }'; }
# rate_ratio A B: A/B, or a lower bound when B completed nothing.
rate_ratio() {
  awk -v a="$1" -v b="$2" -v d="$duration" 'BEGIN {
    if (a + 0 == 0) print "-"; else if (b + 0 == 0) printf ">%.0f", a * d; else printf "%.2f", a / b }'
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# --- observation simulator, shared by all sizes; it works only during SkyVane's fetch.
if [ -z "$attach_url" ]; then
log "starting the observation simulator"
rm -f "$out/sim.json"
setsid taskset -c "$cli_cpu" "$python" "$repo/tools/obs_simulator.py" --quiet \
  --ready-file "$out/sim.json" --state-dir "$out/sim-state" 2>"$out/simulator.log" &
sim_pid=$!
for _ in $(seq 300); do
  [ -s "$out/sim.json" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$out/sim.json" ]; then
  echo "$0: the simulator did not start" >&2
  cat "$out/simulator.log" >&2
  exit 1
fi
# A throwaway key pair for SkyVane's HTTPS rows.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$out/tls.key" -out "$out/tls.pem" >/dev/null 2>&1
read -r sim_port sim_ca < <("$python" -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["port"], d["ca"])' "$out/sim.json")
fi

results=$out/results.md
{
  echo "| N | server | plain B | gzip B | plain scrapes/s | gzip scrapes/s | plain CPU ms/scrape | gzip CPU ms/scrape | plain CPU % | gzip CPU % | 1 scraper plain ms | 1 scraper gzip ms | idle RSS MiB | peak RSS MiB | c32 scrapes done | c32 max scrape s | c32 timeouts | c32 errors |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
} >"$results"
memory=$out/memory.md
{
  echo "| N | server | VmRSS MiB | RssAnon MiB | RssFile MiB | PSS MiB |"
  echo "|---|---|---|---|---|---|"
} >"$memory"
ratios=$out/ratios.md
{
  echo "| N | peer | plain scrapes/s | gzip scrapes/s | plain CPU/scrape | gzip CPU/scrape | 1 scraper plain | 1 scraper gzip |"
  echo "|---|---|---|---|---|---|---|---|"
} >"$ratios"
extra=$out/extra.md
{
  echo "| N | SkyVane answer | scrapes/s | CPU ms/scrape | CPU % | 1 scraper ms |"
  echo "|---|---|---|---|---|---|"
} >"$extra"
notes=()

for n in "${sizes[@]}"; do
  dir=$out/n$n
  mkdir -p "$dir"
  chmod 755 "$dir"
  if [ -n "$attach_url" ]; then
    sky_url=$attach_url sky_pid=$attach_pid
  else
  log "N=$n: writing the configuration"
  sky_port=$(free_port)
  {
    echo "api_key: load-bench-key-not-a-secret"
    echo "addr: 127.0.0.1"
    echo "port: $sky_port"
    echo "interval: 1h"
    echo "stations:"
    for i in $(seq -f '%06g' 1 "$n"); do echo "  - station_id: KLOAD$i"; done
  } >"$dir/skyvane.yaml"

  # --- SkyVane: its endpoint opens once the first fetch of all stations has succeeded.
  log "N=$n: starting SkyVane (first fetch of $n stations through the simulator)"
  fetch_start=$(date +%s.%N)
  env -u NO_PROXY -u no_proxy -u SSL_CERT_DIR -u CURL_CA_BUNDLE -u SKYV_DEBUG -u SKYV_CFG \
    -u NOTIFY_SOCKET HTTPS_PROXY="http://127.0.0.1:$sim_port" https_proxy="http://127.0.0.1:$sim_port" \
    SSL_CERT_FILE="$sim_ca" \
    taskset -c "$srv_cpu" "$skyvane_bin" -c "$dir/skyvane.yaml" 2>"$dir/skyvane.log" &
  sky_pid=$!
  pids+=("$sky_pid")
  sky_url=http://127.0.0.1:$sky_port/metrics
  if ! wait_http "$sky_url" "$sky_pid" 600; then
    echo "$0: SkyVane did not open its endpoint for N=$n; its log:" >&2
    tail -20 "$dir/skyvane.log" >&2
    exit 1
  fi
  fetch_s=$(awk -v a="$fetch_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  sky_cpu=$(awk '{ printf "%.2f", ($14 + $15) / 100 }' "/proc/$sky_pid/stat")
  notes+=("N=$n: SkyVane start to open endpoint ${fetch_s} s (first fetch), CPU ${sky_cpu} s")
  # At rest: a few seconds after the first fetch, before any scrape.
  sleep 3
  fi
  sky_idle=$(status_kib "$sky_pid" VmRSS)
  memory_row "$n" skyvane "$sky_pid" >>"$memory"
  # What the resident memory at rest is made of: anonymous, file-backed, per mapping.
  cat "/proc/$sky_pid/smaps_rollup" >"$dir/skyvane-idle-smaps-rollup.txt" 2>/dev/null || true
  cat "/proc/$sky_pid/smaps" >"$dir/skyvane-idle-smaps.txt" 2>/dev/null || true
  read -r sky_plain_b sky_gz_b sky_enc < <(scrape skyvane "$sky_url")
  [ "$sky_enc" = gzip ] || notes+=("N=$n: SkyVane answered Accept-Encoding gzip with encoding $sky_enc")
  stations_seen=$(grep -c '^thermals_outdoor_temp{' "$dir/skyvane.txt" || true)
  [ "$stations_seen" = "$n" ] || notes+=("N=$n: SkyVane serves $stations_seen temperature series, expected $n")

  # --- Go peer, with the weather values SkyVane serves.
  if [ "$use_go" = 1 ]; then
    grep -E '^(# (HELP|TYPE) )?thermals_outdoor_' "$dir/skyvane.txt" >"$dir/values.txt" || true
    go_port=$(free_port)
    log "N=$n: starting the Go peer"
    GOMAXPROCS=1 taskset -c "$srv_cpu" "$go_bin" -port "$go_port" -values "$dir/values.txt" \
      2>"$dir/go.log" &
    go_pid=$!
    pids+=("$go_pid")
    go_url=http://127.0.0.1:$go_port/metrics
    if ! wait_http "$go_url" "$go_pid" 120; then
      echo "$0: the Go peer did not start; its log:" >&2
      cat "$dir/go.log" >&2
      exit 1
    fi
    sleep 3  # at rest, as SkyVane was measured
    go_idle=$(status_kib "$go_pid" VmRSS)
    memory_row "$n" go "$go_pid" >>"$memory"
    read -r go_plain_b go_gz_b _ < <(scrape go "$go_url")
    if cmp -s <(grep '^thermals_outdoor_' "$dir/skyvane.txt") <(grep '^thermals_outdoor_' "$dir/go.txt"); then
      notes+=("N=$n: weather series of SkyVane and the Go peer are byte-identical")
    else
      notes+=("N=$n: weather series of SkyVane and the Go peer DIFFER (see $dir)")
    fi
  fi

  # --- nginx: SkyVane's own scrape as a static file, and pre-compressed beside it.
  ng_port=$(free_port)
  ng=$dir/nginx
  mkdir -p "$ng/html" "$ng/logs" "$ng/tmp"
  cp "$dir/skyvane.txt" "$ng/html/metrics"
  gzip -6 -n -c "$ng/html/metrics" >"$ng/html/metrics.gz"
  chmod -R a+rX "$ng"
  user_line=
  [ "$(id -u)" != 0 ] || user_line="user nobody nogroup;"
  cat >"$ng/nginx.conf" <<EOF
$user_line
worker_processes 1;
daemon off;
pid $ng/nginx.pid;
error_log $ng/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $ng/tmp/body;
  proxy_temp_path $ng/tmp/proxy;
  fastcgi_temp_path $ng/tmp/fastcgi;
  uwsgi_temp_path $ng/tmp/uwsgi;
  scgi_temp_path $ng/tmp/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  open_file_cache max=16;
  server {
    listen 127.0.0.1:$ng_port;
    root $ng/html;
    location = /metrics {
      types { }
      default_type "text/plain; version=0.0.4; charset=utf-8";
      gzip_static on;
    }
  }
}
EOF
  log "N=$n: starting nginx"
  taskset -c "$peer_cpu" "$nginx_bin" -p "$ng" -c "$ng/nginx.conf" 2>"$ng/logs/stderr.log" &
  ng_pid=$!
  pids+=("$ng_pid")
  ng_url=http://127.0.0.1:$ng_port/metrics
  if ! wait_http "$ng_url" "$ng_pid" 30; then
    echo "$0: nginx did not start:" >&2
    cat "$ng/logs/stderr.log" "$ng/logs/error.log" >&2 || true
    exit 1
  fi
  read -r ng_plain_b ng_gz_b ng_enc < <(scrape nginx "$ng_url")
  [ "$ng_enc" = gzip ] || notes+=("N=$n: nginx did not serve the .gz file (encoding $ng_enc)")
  cmp -s "$dir/nginx.txt" "$dir/skyvane.txt" || notes+=("N=$n: nginx serves other bytes than captured")

  # --- load: one server at a time; 32 connections on two threads, then one scraper alone.
  servers=(skyvane nginx)
  [ "$use_go" = 0 ] || servers=(skyvane go nginx)
  declare -A rps=() cpu=() pct=() lat=() c32=()
  for s in "${servers[@]}"; do
    case $s in
      skyvane) url=$sky_url pid=$sky_pid ;; go) url=$go_url pid=$go_pid ;; nginx) url=$ng_url pid=$ng_pid ;;
    esac
    for mode in plain gzip; do
      hdr=
      [ "$mode" = plain ] || hdr='Accept-Encoding: gzip'
      log "N=$n: wrk $s $mode (${duration} s x $runs, 2 threads, 32 connections)"
      read -r r e t b c p _ < <(measure "$s-$mode" "$url" "$pid" 2 32 "$hdr")
      rps[$s-$mode]=$r cpu[$s-$mode]=$c pct[$s-$mode]=$p
      [ "$e" = 0 ] && [ "$t" = 0 ] && [ "$b" = 0 ] ||
        notes+=("N=$n: $s $mode: socket errors $e, timeouts $t, non-2xx $b")
      log "N=$n: wrk $s $mode, one scraper (${duration} s x $runs)"
      read -r _ e t b _ _ l < <(measure "$s-$mode-c1" "$url" "$pid" 1 1 "$hdr")
      lat[$s-$mode]=$l
    done
  done
  # SkyVane's other answers, for before/after comparisons: the delimited protocol-buffer format
  # and HTTPS (a second instance with the same stations and a throwaway key pair).
  if [ -z "$attach_url" ]; then
  log "N=$n: wrk skyvane delimited"
  read -r r _ _ _ c p _ < <(measure skyvane-delimited "$sky_url" "$sky_pid" 2 32 \
    'Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited')
  read -r _ _ _ _ _ _ l < <(measure skyvane-delimited-c1 "$sky_url" "$sky_pid" 1 1 \
    'Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited')
  echo "| $n | delimited | $r | $c | $p | $l |" >>"$extra"
  tls_port=$(free_port)
  sed -e "s/^port: .*/port: $tls_port/" "$dir/skyvane.yaml" >"$dir/skyvane-tls.yaml"
  printf 'tls:\n  enabled: true\n  cert: %s\n  key: %s\n' "$out/tls.pem" "$out/tls.key" >>"$dir/skyvane-tls.yaml"
  log "N=$n: starting SkyVane with HTTPS"
  env -u NO_PROXY -u no_proxy -u SSL_CERT_DIR -u CURL_CA_BUNDLE -u SKYV_DEBUG -u SKYV_CFG \
    -u NOTIFY_SOCKET HTTPS_PROXY="http://127.0.0.1:$sim_port" https_proxy="http://127.0.0.1:$sim_port" \
    SSL_CERT_FILE="$sim_ca" \
    taskset -c "$srv_cpu" "$skyvane_bin" -c "$dir/skyvane-tls.yaml" 2>"$dir/skyvane-tls.log" &
  tls_pid=$!
  pids+=("$tls_pid")
  tls_url=https://127.0.0.1:$tls_port/metrics
  tls_ready=0
  for _ in $(seq 6000); do
    kill -0 "$tls_pid" 2>/dev/null || break
    if [ "$(curl -sk -o /dev/null -w '%{http_code}' --max-time 5 "$tls_url" || true)" = 200 ]; then
      tls_ready=1
      break
    fi
    sleep 0.1
  done
  if [ "$tls_ready" = 1 ]; then
    for mode in plain gzip; do
      hdr=
      [ "$mode" = plain ] || hdr='Accept-Encoding: gzip'
      log "N=$n: wrk skyvane HTTPS $mode"
      read -r r _ _ _ c p _ < <(measure "skyvane-tls-$mode" "$tls_url" "$tls_pid" 2 32 "$hdr")
      read -r _ _ _ _ _ _ l < <(measure "skyvane-tls-$mode-c1" "$tls_url" "$tls_pid" 1 1 "$hdr")
      echo "| $n | HTTPS $mode | $r | $c | $p | $l |" >>"$extra"
    done
  else
    notes+=("N=$n: SkyVane with HTTPS did not open its endpoint")
  fi
  stop_pid "$tls_pid"
  fi
  # 32 concurrent scrapers where the stations number 10,000 or more (and in smoke runs).
  if [ -z "$attach_url" ] && { [ "$n" -ge 10000 ] || [ "$smoke" = 1 ]; }; then
    for s in "${servers[@]}"; do
      case $s in
      skyvane) url=$sky_url pid=$sky_pid ;; go) url=$go_url pid=$go_pid ;; nginx) url=$ng_url pid=$ng_pid ;;
    esac
      log "N=$n: 32 curl scrapers on $s (${c32_secs} s, 10 s time-out each)"
      read -r r m t e < <(scrapers "$s" "$url")
      c32[$s]="$r | ${m%s} | $t | $e"
    done
  fi

  sky_hwm=$(status_kib "$sky_pid" VmHWM)
  mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
  row() {  # row NAME plain gz idle peak
    echo "| $n | $1 | $2 | $3 | $(rate "${rps[$1-plain]}") | $(rate "${rps[$1-gzip]}") | ${cpu[$1-plain]} | ${cpu[$1-gzip]} | ${pct[$1-plain]} | ${pct[$1-gzip]} | ${lat[$1-plain]} | ${lat[$1-gzip]} | $4 | $5 | ${c32[$1]:-- | - | - | -} |" >>"$results"
  }
  row skyvane "$sky_plain_b" "$sky_gz_b" "$(mib "$sky_idle")" "$(mib "$sky_hwm")"
  if [ "$use_go" = 1 ]; then
    go_hwm=$(status_kib "$go_pid" VmHWM)
    row go "$go_plain_b" "$go_gz_b" "$(mib "$go_idle")" "$(mib "$go_hwm")"
  fi
  row nginx "$ng_plain_b" "$ng_gz_b" - -
  # SkyVane against each peer: throughput (higher is better for SkyVane), then CPU per scrape
  # and one scraper's latency (lower is better for SkyVane).
  peers=(nginx)
  [ "$use_go" = 0 ] || peers=(nginx go)
  for q in "${peers[@]}"; do
    echo "| $n | $q | $(rate_ratio "${rps[skyvane-plain]}" "${rps[$q-plain]}") | $(rate_ratio "${rps[skyvane-gzip]}" "${rps[$q-gzip]}") | $(ratio "${cpu[skyvane-plain]}" "${cpu[$q-plain]}") | $(ratio "${cpu[skyvane-gzip]}" "${cpu[$q-gzip]}") | $(ratio "${lat[skyvane-plain]}" "${lat[$q-plain]}") | $(ratio "${lat[skyvane-gzip]}" "${lat[$q-gzip]}") |" >>"$ratios"
  done
  notes+=("N=$n: load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)")

  log "N=$n: stopping the servers"
  [ -n "$attach_url" ] || stop_pid "$sky_pid"
  [ "$use_go" = 0 ] || stop_pid "$go_pid"
  stop_pid "$ng_pid"
  unset rps cpu pct lat c32
done

echo
echo "Scrape load, $(date -u +%Y-%m-%dT%H:%MZ), $cpus CPUs; SkyVane on CPU $srv_cpu, nginx on CPU $peer_cpu, wrk on CPU $cli_cpu (-t2 -c32, and -t1 -c1 for one scraper's median latency), ${duration} s per run, median of $runs; load average at start $load_start"
echo
cat "$results"
echo
if [ -z "$attach_url" ]; then
  echo "Memory at rest (after the first fetch, before any scrape):"
else
  echo "Memory at rest (when the run began):"
fi
echo
cat "$memory"
echo
echo "SkyVane over the peer (scrapes/s: higher is better; CPU per scrape and latency: lower is better):"
echo
cat "$ratios"
echo
[ -n "$attach_url" ] || { cat "$extra"; echo; }
for note in "${notes[@]}"; do echo "- $note"; done
if [ "$smoke" = 1 ]; then
  # The harness works when every server answered scrapes under load.
  if grep -E '^\| [0-9]+ \| [a-z]+ \|' "$results" | awk -F' *\\| *' '$6 + 0 <= 0 || $7 + 0 <= 0 { bad = 1 } END { exit bad }'; then
    echo "smoke: ok"
  else
    echo "smoke: a server served no scrapes under load" >&2
    exit 1
  fi
fi
