#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test ovra-client.
# Only missing packages are installed. Works as root, uses sudo otherwise.
#   scripts/install-deps.sh          build, run and test
#   scripts/install-deps.sh --fuzz   also clang and libFuzzer (scripts/fuzz.sh)
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libboost-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libpcre2-dev
  libprotobuf-dev protobuf-compiler libspdlog-dev libfmt-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libgl1-mesa-dri
  libgtest-dev libgmock-dev libcpp-httplib-dev libsystemd-dev
  xvfb xauth ca-certificates fonts-wqy-microhei openssl
  dpkg-dev file
  etcd-server etcd-client
)
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
