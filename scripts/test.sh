#!/usr/bin/env bash
# Sets up the machine, builds once with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite.
#
#   scripts/test.sh [ctest args...]     e.g. scripts/test.sh -L lodestar -R Lzo
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-test"
VAULT_SANITIZE=1 VAULT_BENCH_BUILD="${VAULT_BENCH_BUILD:-ON}" \
  "$ROOT/scripts/setup.sh" "$BUILD" -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$BUILD"
ctest --output-on-failure -j "${VAULT_JOBS:-$(nproc)}" --timeout 600 "$@"
