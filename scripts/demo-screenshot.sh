#!/usr/bin/env bash
# Takes the screenshot of the demo console for the README: on a virtual
# display of the window's size, ovra-sim and ovra-client run the demo with
# ?autoplay=1, and once every platform has received a final reply the screen
# is saved as a PNG (default docs/demo-console.png).
#   scripts/demo-screenshot.sh [out.png]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${OVRA_BUILD_DIR:-$root/build}"

if [ "${1:-}" != "--on-display" ]; then
  out="$(realpath -m "${1:-$root/docs/demo-console.png}")"
  "$root/scripts/install-deps.sh"
  if ! command -v import >/dev/null; then
    # ImageMagick's import grabs the screen; only this script needs it.
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends imagemagick
  fi
  "$root/scripts/build.sh" ovra-client ovra-sim
  exec xvfb-run -a -s "-screen 0 1500x800x24" "$0" --on-display "$out"
fi
out="$2"

work="$(mktemp -d)"
sim_pid=""
client_pid=""
cleanup() {
  [ -n "$client_pid" ] && kill -TERM "$client_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/ovra-sim/ovra-sim" --autoplay --env-file "$work/sim.env" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 300); do
  [ -s "$work/sim.env" ] && break
  sleep 0.1
done
[ -s "$work/sim.env" ] || { cat "$work/sim.log" >&2; exit 1; }
while IFS='=' read -r key value; do
  [ -n "$key" ] && export "$key=$value"
done <"$work/sim.env"
control="${WEBVIEW_URL%%/\?*}"

# A private copy counts as an installed program (no .env.local of the source
# tree), with its own home and data directory.
mkdir -p "$work/bin" "$work/home"
cp "$build/ovra-client" "$work/bin/"
HOME="$work/home" FEISHU_CLIENT_DATA_DIR="$work/data" "$work/bin/ovra-client" >"$work/client.log" 2>&1 &
client_pid=$!

done_all=0
for _ in $(seq 1 600); do
  done_all=1
  for channel in wechat wecom feishu dingtalk; do
    if ! curl -fsS "$control/api/$channel/replies" 2>/dev/null | grep -q '"finalReplies":[1-9]'; then
      done_all=0
      break
    fi
  done
  [ "$done_all" = 1 ] && break
  sleep 0.3
done
if [ "$done_all" != 1 ]; then
  echo "Not every platform got a final reply within 3 minutes." >&2
  tail -n 30 "$work/client.log" "$work/sim.log" >&2
  exit 1
fi
sleep 1.5  # the page's next poll shows the last reply as final
mkdir -p "$(dirname "$out")"
import -window root "$out"
echo "Wrote $out"
