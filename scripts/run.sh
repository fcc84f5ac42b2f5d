#!/usr/bin/env bash
# Installs what is missing, builds and starts ovra-client. Without a display
# the window opens on a virtual one (Xvfb).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" ovra-client
exe="${OVRA_BUILD_DIR:-$root/build}/ovra-client"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$exe"
fi
echo "No display found: running on a virtual display (Xvfb)."
exec xvfb-run -a -s "-screen 0 1600x900x24" "$exe"
