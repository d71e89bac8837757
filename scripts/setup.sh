#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, then configures
# and builds the tree. Idempotent; runs non-interactively as root (or via sudo).
#
#   scripts/setup.sh [build-dir] [extra cmake args...]
#
# Environment: VAULT_SANITIZE=1 builds with ASan and UBSan.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
shift || true

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  libssl-dev libjansson-dev liblzo2-dev libboost-context-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev openssl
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

SAN=OFF
if [ "${VAULT_SANITIZE:-0}" = "1" ]; then SAN=ON; fi

JOBS="${VAULT_JOBS:-$(nproc)}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DVAULT_SANITIZE="$SAN" "$@" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
