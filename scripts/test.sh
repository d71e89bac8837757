#!/usr/bin/env bash
# Sets up the machine, runs a bounded fuzz pass over the Lodestar record
# readers, runs the runtime's, the archive engine's write helpers', the
# client worker pool's, the pipelines', the data transport's, the teaming
# layer's (on real member processes) and the test server's data side and
# frame reader's tests under ThreadSanitizer (a build of only what they
# need), builds once with AddressSanitizer and UndefinedBehaviorSanitizer
# (the benchmarks left out),
# and runs the whole suite.
#
#   scripts/test.sh [ctest args...]     e.g. scripts/test.sh -L lodestar -R Lzo
#
# With ctest arguments (one test or one area) the fuzz and ThreadSanitizer
# passes are skipped; VAULT_FUZZ_SECONDS sets the fuzz pass's length (0 skips it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-test"
JOBS="${VAULT_JOBS:-$(nproc)}"
# The ThreadSanitizer pass: these labels' tests, and only their programs built.
TSAN_LABELS='vrx_io|tools.pool|lodestar.pool|quillon.pool|lodestar.pipeline|lodestar.ovr|lodestar.data|lodestar.server|lodestar.team'

# phase NAME COMMAND...: runs one step and says how long it took.
phase() {
  local name="$1" start=$SECONDS status=0
  shift
  "$@" || status=$?
  echo "phase $name: $((SECONDS - start)) s"
  return "$status"
}
# seed_costs BUILD FILE: ctest starts the tests it knows to be long first, but
# it learns their length only from a run of its own: on a fresh build a long
# test may start last and end the run alone on one core. The files under
# tests/ctest_costs name the longest of each build (ctest's own cost format,
# seconds on two cores); ctest rewrites the file after the run.
seed_costs() {
  local dir="$1/Testing/Temporary"
  [[ -e "$dir/CTestCostData.txt" ]] && return 0
  mkdir -p "$dir"
  cp "$ROOT/tests/ctest_costs/$2" "$dir/CTestCostData.txt"
}
tsan_build() {
  cmake -S "$ROOT" -B "$TSAN_BUILD" -G Ninja -DVAULT_TSAN=ON -DVAULT_TSAN_LABELS="$TSAN_LABELS" \
    -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build "$TSAN_BUILD" -j "$JOBS"
}
tsan_tests() {
  seed_costs "$TSAN_BUILD" tsan.txt
  (cd "$TSAN_BUILD" && TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}" \
    ctest --output-on-failure -j "$JOBS" --timeout 600 -L "$TSAN_LABELS")
}

phase packages "$ROOT/scripts/install-packages.sh"
FUZZ_SECONDS="${VAULT_FUZZ_SECONDS:-120}"
if (($# == 0)) && ((FUZZ_SECONDS > 0)); then
  phase fuzz "$ROOT/scripts/fuzz.sh" "$FUZZ_SECONDS"
fi
if (($# == 0)); then
  TSAN_BUILD="$ROOT/build-tsan"
  phase "tsan build" tsan_build
  phase "tsan tests" tsan_tests
fi
# The benchmarks run no test: the developer build (scripts/setup.sh) builds them.
VAULT_SANITIZE=1 phase "asan build" "$ROOT/scripts/setup.sh" "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DVAULT_BENCH=OFF
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
echo "phase all before the tests: $SECONDS s"
# Last, so that ctest's summary closes the output (its own total says how long it took).
seed_costs "$BUILD" sanitizer.txt
cd "$BUILD"
ctest --output-on-failure -j "$JOBS" --timeout 600 "$@"
