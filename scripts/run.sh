#!/usr/bin/env bash
# Installs what is missing, builds and starts ovra-client. Without a display
# the window opens on a virtual one (Xvfb).
#   scripts/run.sh                   the program as it is configured
#   scripts/run.sh --demo [ARGS]     against local simulators (ovra-sim, ARGS
#                                    passed to it, e.g. --autoplay), with the
#                                    demo console page as its front end and a
#                                    data directory of its own (build/demo-data)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${OVRA_BUILD_DIR:-$root/build}"
exe="$build/ovra-client"

run_client() {
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    "$exe"
  else
    echo "No display found: running on a virtual display (Xvfb)."
    xvfb-run -a -s "-screen 0 1600x900x24" "$exe"
  fi
}

"$root/scripts/install-deps.sh"
if [ "${1:-}" != "--demo" ]; then
  "$root/scripts/build.sh" ovra-client
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    exec "$exe"
  fi
  echo "No display found: running on a virtual display (Xvfb)."
  exec xvfb-run -a -s "-screen 0 1600x900x24" "$exe"
fi
shift

"$root/scripts/build.sh" ovra-client ovra-sim
demo="$build/demo"
mkdir -p "$demo"
env_file="$demo/ovra-sim.env"
sim_log="$demo/ovra-sim.log"
rm -f "$env_file"
"$build/tools/ovra-sim/ovra-sim" --env-file "$env_file" "$@" >"$sim_log" 2>&1 &
sim_pid=$!
stop_sim() {
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}
trap stop_sim EXIT
trap 'exit 130' INT TERM

# The settings file appears once every simulator listens.
for _ in $(seq 1 300); do
  [ -s "$env_file" ] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "ovra-sim ended before it was ready:" >&2
    cat "$sim_log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$env_file" ]; then
  echo "ovra-sim did not get ready within 30 s; see $sim_log" >&2
  exit 1
fi
while IFS='=' read -r key value; do
  [ -n "$key" ] && export "$key=$value"
done <"$env_file"
# Stored demo bots live apart from real ones, so a real instance may run
# beside the demo and its credentials are never touched.
export FEISHU_CLIENT_DATA_DIR="$build/demo-data"
echo "Demo: simulators on 127.0.0.1, console at $WEBVIEW_URL (log: $sim_log)"
status=0
run_client || status=$?
exit "$status"
