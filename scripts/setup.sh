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

"$ROOT/scripts/install-packages.sh"

SAN=OFF
if [ "${VAULT_SANITIZE:-0}" = "1" ]; then SAN=ON; fi

JOBS="${VAULT_JOBS:-$(nproc)}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DVAULT_SANITIZE="$SAN" "$@" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
