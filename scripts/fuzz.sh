#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each from its seed corpus
# for a share of a bounded time. Exits non-zero on any crash, sanitizer report,
# leak or timeout; the failing inputs are kept under <build>/fuzz-artifacts.
#
#   scripts/fuzz.sh [total seconds, default 60]
#
# Environment: VAULT_FUZZ_BUILD (build directory, default <repo>/build-fuzz),
# VAULT_JOBS (build parallelism, and how many targets fuzz side by side,
# default the core count), VAULT_FUZZ_ONLY (names of the targets to run,
# default all). The corpus in the repository is only read:
# each target runs on a temporary copy.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${VAULT_FUZZ_BUILD:-$ROOT/build-fuzz}"
TOTAL="${1:-60}"
if ! [[ "$TOTAL" =~ ^[0-9]+$ ]] || ((TOTAL < 3)); then
  echo "fuzz: the total time must be a whole number of seconds, at least 3" >&2
  exit 2
fi

# target name, corpus directory, weight. Every target first gets the floor
# below, then the rest of the total by weight (weights summed over the list),
# so adding a target takes time from all alike and the total stays bounded.
TARGETS=(
  "fuzz_lodestar_unframers records 2"
  "fuzz_lodestar_frame_header frame_header 1"
  "fuzz_lodestar_buffer_compress buffer_compress 1"
  "fuzz_redadediz_keys redadediz_keys 1"
  "fuzz_lodestar_replies replies 2"
  "fuzz_lofc_responses lofc_responses 1"
  "fuzz_lodestar_section_manifest section_manifest 1"
  "fuzz_lodestar_server_session server_session 1"
  "fuzz_lodestar_server_records server_records 1"
  "fuzz_quillon_volume quillon_volume 1"
  "fuzz_quillon_pages quillon_pages 1"
  "fuzz_quillon_write quillon_write 1"
  "fuzz_quillon_container quillon_container 1"
  "fuzz_quillon_pcache quillon_pcache 1"
  "fuzz_lodestar_catmap catmap 1"
  "fuzz_lodestar_team_merge team_merge 1"
  "fuzz_lodestar_wip_manifest wip_manifest 1"
)
FLOOR_SECONDS=5

# VAULT_FUZZ_ONLY="name ...": only these targets, sharing the whole total.
if [[ -n "${VAULT_FUZZ_ONLY:-}" ]]; then
  chosen=()
  for entry in "${TARGETS[@]}"; do
    [[ " $VAULT_FUZZ_ONLY " == *" ${entry%% *} "* ]] && chosen+=("$entry")
  done
  if ((${#chosen[@]} == 0)); then
    echo "fuzz: no target named in VAULT_FUZZ_ONLY: $VAULT_FUZZ_ONLY" >&2
    exit 2
  fi
  TARGETS=("${chosen[@]}")
fi

weights=0
for entry in "${TARGETS[@]}"; do
  read -r _ _ weight <<<"$entry"
  if ! [[ "$weight" =~ ^[1-9][0-9]*$ ]]; then
    echo "fuzz: the weight of every target must be a whole number, at least 1: $entry" >&2
    exit 2
  fi
  weights=$((weights + weight))
done
# Too short a total for the floor: every target gets its plain share, at least 1 s.
floor=$FLOOR_SECONDS
((TOTAL >= floor * ${#TARGETS[@]})) || floor=0
spread=$((TOTAL - floor * ${#TARGETS[@]}))

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DVAULT_FUZZ=ON -DVAULT_TESTS=OFF -DVAULT_BENCH=OFF \
  >/dev/null
names=()
for entry in "${TARGETS[@]}"; do names+=("${entry%% *}"); done
JOBS="${VAULT_JOBS:-$(nproc)}"
built=$SECONDS
cmake --build "$BUILD" -j "$JOBS" --target "${names[@]}"
echo "fuzz: built in $((SECONDS - built)) s"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/vault-fuzz.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
ARTIFACTS="$BUILD/fuzz-artifacts"
rm -rf "$ARTIFACTS"
mkdir -p "$ARTIFACTS"

# Every sanitizer report ends the run; UBSan would otherwise go on.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# fuzz_one TARGET CORPUS SECONDS: one libFuzzer run on a copy of the corpus;
# its exit status goes to $WORK/TARGET/status.
fuzz_one() {
  local target="$1" corpus="$2" seconds="$3" status=0
  mkdir -p "$WORK/$target/corpus" "$WORK/$target/artifacts"
  cp -R "$ROOT/tests/fuzz/corpus/$corpus/." "$WORK/$target/corpus/"
  "$BUILD/tests/fuzz/$target" -max_total_time="$seconds" -max_len=20480 -timeout=10 -rss_limit_mb=2048 \
    -use_value_profile=1 -print_final_stats=1 -artifact_prefix="$WORK/$target/artifacts/" "$WORK/$target/corpus" \
    >"$WORK/$target/log" 2>&1 || status=$?
  echo "$status" >"$WORK/$target/status"
}

# A libFuzzer run keeps one core busy: as many run side by side as there are
# jobs, each for its own full time; the results are read in the list's order.
for entry in "${TARGETS[@]}"; do
  read -r target corpus weight <<<"$entry"
  seconds=$((floor + spread * weight / weights))
  ((seconds >= 1)) || seconds=1
  while (($(jobs -rp | wc -l) >= JOBS)); do wait -n || true; done
  echo "fuzz: $target for ${seconds}s"
  fuzz_one "$target" "$corpus" "$seconds" &
done
wait

failed=0
for entry in "${TARGETS[@]}"; do
  read -r target _ _ <<<"$entry"
  status=$(cat "$WORK/$target/status" 2>/dev/null || echo "not run")
  reports=$(grep -cE "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: " \
    "$WORK/$target/log" || true)
  found=$(find "$WORK/$target/artifacts" -type f | wc -l)
  if [[ "$status" != 0 ]] || ((reports != 0 || found != 0)); then
    failed=1
    echo "fuzz: $target FAILED (exit $status, $reports reports, $found inputs kept)" >&2
    tail -n 60 "$WORK/$target/log" >&2
    mkdir -p "$ARTIFACTS/$target"
    cp "$WORK/$target/artifacts/"* "$ARTIFACTS/$target/" 2>/dev/null || true
    cp "$WORK/$target/log" "$ARTIFACTS/$target/log"
    echo "fuzz: inputs and log kept in $ARTIFACTS/$target" >&2
  else
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$WORK/$target/log" | sed "s/^/fuzz: $target /"
  fi
done
exit "$failed"
