#!/usr/bin/env bash
# Sets up the machine, builds, and runs the main job.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
"$ROOT/scripts/setup.sh" "$BUILD"
"$BUILD/tools/vaultctl/vaultctl" -v
