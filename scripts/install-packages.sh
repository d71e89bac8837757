#!/usr/bin/env bash
# Installs every Debian package the build and the tests need that is missing.
# Idempotent; non-interactive; runs as root (or through sudo).
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  libssl-dev libjansson-dev liblzo2-dev libboost-context-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev lld openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
