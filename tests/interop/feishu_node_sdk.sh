#!/usr/bin/env bash
# Keeps the fake Feishu honest: Feishu's official Node SDK, installed from npm
# into a temporary folder as a test counterpart only, runs its long-connection
# client against tests/fake_feishu (through its domain option) and must
# discover, connect, ping, receive a split im.message.receive_v1 event and
# acknowledge it. On demand only, never in CI (it needs npm's registry).
#
#   tests/interop/feishu_node_sdk.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}

CCACHE_DIR=${CCACHE_DIR:-/work/.ccache} cmake --build "$build" --target fake_feishu_interop >/dev/null

tmp=$(mktemp -d)
fake_pid=""
node_pid=""
cleanup() {
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null || true
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

(cd "$tmp" && npm init -y >/dev/null && npm install --no-audit --no-fund --silent @larksuiteoapi/node-sdk >/dev/null)
sdk_version=$(node -p "require('$tmp/node_modules/@larksuiteoapi/node-sdk/package.json').version")

"$build/tests/fake_feishu/fake_feishu_interop" >"$tmp/fake.log" 2>&1 &
fake_pid=$!
for _ in $(seq 100); do grep -q '^domain: ' "$tmp/fake.log" && break; sleep 0.1; done
domain=$(sed -n 's/^domain: //p' "$tmp/fake.log")

cat >"$tmp/client.js" <<'JS'
const lark = require('@larksuiteoapi/node-sdk');
const [domain, appId, appSecret] = process.argv.slice(2);
const dispatcher = new lark.EventDispatcher({}).register({
  'im.message.receive_v1': async (data) => {
    const m = data.message;
    console.log('EVENT ' + JSON.stringify({ chat_id: m.chat_id, message_id: m.message_id, content: m.content }));
  },
});
new lark.WSClient({ appId, appSecret, domain, loggerLevel: lark.LoggerLevel.info }).start({ eventDispatcher: dispatcher });
JS
(cd "$tmp" && exec node client.js "$domain" cli_a1b2c3d4e5f60718 fake-app-secret) >"$tmp/node.log" 2>&1 &
node_pid=$!

status=0
wait "$fake_pid" || status=$?
fake_pid=""
sleep 0.5

echo "== @larksuiteoapi/node-sdk $sdk_version against $domain"
echo "== fake Feishu saw:"
sed 's/^/   /' "$tmp/fake.log"
echo "== the SDK printed:"
sed 's/^/   /' "$tmp/node.log"
if [ "$status" -eq 0 ] && grep -q '^EVENT ' "$tmp/node.log"; then
  echo "== interop OK"
else
  echo "== interop FAILED (fake exit status $status)"
  exit 1
fi
