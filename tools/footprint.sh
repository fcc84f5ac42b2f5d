#!/usr/bin/env bash
# Memory footprint of the real program: ovra-client under Xvfb, its page
# served by tools/footprint_fakes.py, connecting bots through the page's
# bridge the way the front end does, against fake services.
#
#   tools/footprint.sh [build-dir=build] [extra=10]
#
# For every channel in CHANNELS it prints the private memory (Private_Dirty
# of /proc/<pid>/smaps_rollup) of the main process and the total of its
# WebKit processes: once the page has loaded, after one connection, after
# `extra` more, and the growth per extra connection. Today only WeChat can be
# connected against a fake; a channel is added with a connect_args_<channel>
# function below and its fake endpoints in footprint_fakes.py.
set -euo pipefail

BUILD=${1:-build}
EXTRA=${2:-10}
CHANNELS=(wechat)
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BIN=$(cd "$ROOT" && cd "$BUILD" && pwd)/ovra-client
[[ -x $BIN ]] || { echo "no $BIN: build the ovra-client target first" >&2; exit 2; }

WORK=$(mktemp -d /tmp/ovra-footprint.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# ---- X display ------------------------------------------------------------
if [[ -z ${DISPLAY:-} ]]; then
  Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3>"$WORK/display" 2>"$WORK/xvfb.log" &
  PIDS+=($!)
  for _ in $(seq 100); do [[ -s $WORK/display ]] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$WORK/display")"
fi

# ---- fakes ----------------------------------------------------------------
python3 "$HERE/footprint_fakes.py" >"$WORK/port" 2>"$WORK/fakes.log" &
PIDS+=($!)
for _ in $(seq 100); do [[ -s $WORK/port ]] && break; sleep 0.1; done
PORT=$(head -1 "$WORK/port")
FAKE="http://127.0.0.1:$PORT"

stats() { curl -s "$FAKE/stats"; }
command() { curl -s -X POST --data-binary "$1" "$FAKE/command" >/dev/null; }
wait_for() {  # python expression over `s` (the stats), seconds
  local expr=$1 limit=${2:-60}
  for _ in $(seq $((limit * 5))); do
    if stats | python3 -c "import json,sys; s=json.load(sys.stdin); sys.exit(0 if ($expr) else 1)"; then return 0; fi
    sleep 0.2
  done
  echo "timed out waiting for: $expr" >&2
  return 1
}

# ---- memory ---------------------------------------------------------------
private_kb() { awk '/^Private_Dirty:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
descendants() {
  local kids
  kids=$(ps -o pid= --ppid "$1" 2>/dev/null || true)
  for k in $kids; do echo "$k"; descendants "$k"; done
}
measure() {  # label
  local main webkit=0 n=0
  main=$(private_kb "$APP")
  for pid in $(descendants "$APP"); do
    case $(cat "/proc/$pid/comm" 2>/dev/null) in
      WebKit*) webkit=$((webkit + $(private_kb "$pid"))); n=$((n + 1)) ;;
    esac
  done
  printf '%-28s main %8d kB   WebKit (%d processes) %8d kB\n' "$1" "$main" "$n" "$webkit"
  LAST_MAIN=$main
  LAST_WEBKIT=$webkit
}
settle() { sleep "${SETTLE:-5}"; }

# ---- channels -------------------------------------------------------------
# The page calls window.ovra.api.<channel>_connect(...these arguments).
connect_args_wechat() {  # index
  printf '["footprint-bot-%s", "%s", "1", "agent-%s", "login-token", "%s"]' "$1" "$FAKE" "$1" "$FAKE"
}

# ---- the program ----------------------------------------------------------
mkdir -p "$WORK/home" "$WORK/data"
env HOME="$WORK/home" FEISHU_CLIENT_DATA_DIR="$WORK/data" WEBVIEW_URL="$FAKE/" API_BASE_URL="$FAKE" \
  WECHAT_ILINK_BASE_URL="$FAKE" "$BIN" >"$WORK/client.out" 2>&1 &
APP=$!
PIDS+=("$APP")
wait_for 's["page_ready"]' 90
settle

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "program: $BIN (pid $APP)"
measure "page loaded, no connection"
BASE_MAIN=$LAST_MAIN
BASE_WEBKIT=$LAST_WEBKIT
done_count=0
for ch in "${CHANNELS[@]}"; do
  command "{\"op\": \"${ch}_connect\", \"args\": $(connect_args_"$ch" 0)}"
  done_count=$((done_count + 1))
  wait_for "s['done'] >= $done_count and len(s['polling'].get('$ch', [])) >= 1"
  settle
  measure "$ch: 1 connection"
  one_main=$LAST_MAIN
  one_webkit=$LAST_WEBKIT
  for i in $(seq 1 "$EXTRA"); do
    command "{\"op\": \"${ch}_connect\", \"args\": $(connect_args_"$ch" "$i")}"
  done
  done_count=$((done_count + EXTRA))
  wait_for "s['done'] >= $done_count and len(s['polling'].get('$ch', [])) >= $((EXTRA + 1))"
  settle
  measure "$ch: $((EXTRA + 1)) connections"
  awk -v a="$one_main" -v b="$LAST_MAIN" -v c="$one_webkit" -v d="$LAST_WEBKIT" -v n="$EXTRA" -v ch="$ch" \
    -v m0="$BASE_MAIN" -v w0="$BASE_WEBKIT" 'BEGIN {
      printf "%s: first connection main %+d kB, WebKit %+d kB\n", ch, a - m0, c - w0;
      printf "%s: per extra connection main %+.1f kB, WebKit %+.1f kB\n", ch, (b - a) / n, (d - c) / n }'
done
