#!/usr/bin/env bash
# Sets up the machine, runs a bounded fuzz pass over the Lodestar record
# readers, builds once with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs the whole test suite.
#
#   scripts/test.sh [ctest args...]     e.g. scripts/test.sh -L lodestar -R Lzo
#
# With ctest arguments (one test or one area) the fuzz pass is skipped;
# VAULT_FUZZ_SECONDS sets its length (0 skips it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-test"
"$ROOT/scripts/install-packages.sh"
FUZZ_SECONDS="${VAULT_FUZZ_SECONDS:-120}"
if (($# == 0)) && ((FUZZ_SECONDS > 0)); then
  "$ROOT/scripts/fuzz.sh" "$FUZZ_SECONDS"
fi
VAULT_SANITIZE=1 "$ROOT/scripts/setup.sh" "$BUILD" -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$BUILD"
ctest --output-on-failure -j "${VAULT_JOBS:-$(nproc)}" --timeout 600 "$@"
