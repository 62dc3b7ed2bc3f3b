#!/usr/bin/env bash
# Runs SkyVane against the bundled observation simulator: starts the simulator (CONNECT proxy
# plus fake service with a throwaway CA), writes a demo configuration and runs BINARY with it
# in the foreground. The simulator ends with the demo.
#
#   tools/demo.sh BINARY [extra skyvane options...]
#
# The binary must be built with -DSKYVANE_OBSERVATION_HOST=obs.skyvane.test.
# Environment: SKYVANE_DEMO_PORT (metrics port, default 9130), SKYVANE_DEMO_INTERVAL (default 15s).
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BINARY [skyvane options...]" >&2
  exit 2
fi
bin=$1
shift
if [ ! -x "$bin" ]; then
  echo "$0: $bin is not an executable" >&2
  exit 2
fi

here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
[ -x "$python" ] || python=python3
port=${SKYVANE_DEMO_PORT:-9130}
interval=${SKYVANE_DEMO_INTERVAL:-15s}
key=demo-key-not-a-secret

work=$(mktemp -d -t skyvane-demo.XXXXXX)
sim_pid=
child=
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Its own session, so that Ctrl-C reaches SkyVane, which then stops; cleanup ends the simulator.
setsid "$python" "$here/obs_simulator.py" --quiet --api-key "$key" \
  --ready-file "$work/sim.json" --state-dir "$work/state" 2>"$work/simulator.log" &
sim_pid=$!
for _ in $(seq 300); do
  [ -s "$work/sim.json" ] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "$0: the simulator did not start:" >&2
    cat "$work/simulator.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$work/sim.json" ]; then
  echo "$0: the simulator did not start within 30 s" >&2
  exit 1
fi
read -r sim_port ca < <("$python" -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["port"], d["ca"])' "$work/sim.json")

cat >"$work/skyvane.yaml" <<EOF
api_key: $key
port: $port
interval: $interval
stations:
  - station_id: KDEMO001
    name: Backyard
  - station_id: KDEMO002
    name: Rooftop
  - station_id: KDEMO003
EOF

echo "demo: simulator on 127.0.0.1:$sim_port, metrics on http://localhost:$port/metrics" >&2

unset NO_PROXY no_proxy SSL_CERT_DIR CURL_CA_BUNDLE
export HTTPS_PROXY="http://127.0.0.1:$sim_port" https_proxy="http://127.0.0.1:$sim_port"
export SSL_CERT_FILE="$ca"

"$bin" -c "$work/skyvane.yaml" "$@" &
child=$!
for sig in INT TERM HUP QUIT; do
  # shellcheck disable=SC2064
  trap "kill -$sig $child 2>/dev/null || true" "$sig"
done
# wait returns early whenever a forwarded signal arrives; go on until SkyVane has ended.
while kill -0 "$child" 2>/dev/null; do
  wait "$child" || true
done
status=0
wait "$child" || status=$?
child=
exit "$status"
