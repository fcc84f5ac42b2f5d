#!/usr/bin/env bash
# Checks the fake DingTalk against a real counterpart: DingTalk's official
# stream-mode Node SDK (npm package dingtalk-stream), installed into a
# temporary folder for this run only. Run on demand, not by CI:
#
#   cmake --build build --target fake_dingtalk_server
#   tests/interop/dingtalk_stream_interop.sh [build-dir]
#
# Needs node and npm. Prints what the SDK did and ends with "interop: ok".
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
server="$(cd "$build" && pwd)/tests/fake_dingtalk/fake_dingtalk_server"
[ -x "$server" ] || { echo "build fake_dingtalk_server first ($server)" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
npm init -y >/dev/null
npm install --no-audit --no-fund --silent dingtalk-stream@2 >/dev/null
echo "SDK: dingtalk-stream $(node -p "require('dingtalk-stream/package.json').version")"
cp "$here/dingtalk_stream_interop.cjs" .
node dingtalk_stream_interop.cjs "$server"
