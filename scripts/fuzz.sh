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

# target name, corpus directory, rate: the inputs a second the target runs
# from its seeds on one core (measured with two targets side by side; a
# volume read or write session costs thousands of times a record's parse).
# The total is shared by cost: every target first gets the time to replay
# its seeds at its rate plus a second (at least the floor below), then the
# rest of the total by weight, the bit length of 65536 / rate: a target ten
# times slower than another gets about three more shares. Adding a target
# takes time from all alike and the total stays bounded.
TARGETS=(
  "fuzz_lodestar_unframers records 26000"
  "fuzz_lodestar_frame_header frame_header 65000"
  "fuzz_lodestar_buffer_compress buffer_compress 21000"
  "fuzz_redadediz_keys redadediz_keys 19000"
  "fuzz_lodestar_replies replies 2300"
  "fuzz_lofc_responses lofc_responses 4800"
  "fuzz_lodestar_section_manifest section_manifest 2500"
  "fuzz_lodestar_server_session server_session 390"
  "fuzz_lodestar_server_records server_records 23000"
  "fuzz_quillon_volume quillon_volume 48"
  "fuzz_quillon_pages quillon_pages 28"
  "fuzz_quillon_write quillon_write 8"
  "fuzz_quillon_container quillon_container 360"
  "fuzz_quillon_pcache quillon_pcache 38"
  "fuzz_quillon_sidefile quillon_sidefile 80"
  "fuzz_quillon_checks quillon_pages 10"
  "fuzz_lodestar_catmap catmap 127"
  "fuzz_lodestar_team_merge team_merge 10800"
  "fuzz_lodestar_wip_manifest wip_manifest 10700"
)
FLOOR_SECONDS=2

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

# Each target's first time (replay) and weight; then its share.
declare -A first weight_of seconds_of
weights=0
firsts=0
for entry in "${TARGETS[@]}"; do
  read -r target corpus rate <<<"$entry"
  if ! [[ "$rate" =~ ^[1-9][0-9]*$ ]]; then
    echo "fuzz: the rate of every target must be a whole number, at least 1: $entry" >&2
    exit 2
  fi
  seeds=$(find "$ROOT/tests/fuzz/corpus/$corpus" -type f | wc -l)
  replay=$(((seeds + rate - 1) / rate + 1))
  ((replay >= FLOOR_SECONDS)) || replay=$FLOOR_SECONDS
  weight=0
  for ((left = 65536 / rate; left > 0; left >>= 1)); do weight=$((weight + 1)); done
  ((weight >= 1)) || weight=1
  first[$target]=$replay
  weight_of[$target]=$weight
  firsts=$((firsts + replay))
  weights=$((weights + weight))
done
# Too short a total for the replays: every target gets its plain share by
# weight, at least 1 s.
if ((TOTAL < firsts)); then
  for target in "${!first[@]}"; do first[$target]=0; done
  firsts=0
fi
spread=$((TOTAL - firsts))
for entry in "${TARGETS[@]}"; do
  target=${entry%% *}
  seconds=$((first[$target] + spread * weight_of[$target] / weights))
  ((seconds >= 1)) || seconds=1
  seconds_of[$target]=$seconds
done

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
# jobs, each for its own full time, the longest first so that the last to
# end ends soonest; the results are read in the list's order.
while read -r seconds target corpus; do
  while (($(jobs -rp | wc -l) >= JOBS)); do wait -n || true; done
  echo "fuzz: $target for ${seconds}s"
  fuzz_one "$target" "$corpus" "$seconds" &
done < <(for entry in "${TARGETS[@]}"; do
  read -r target corpus _ <<<"$entry"
  echo "${seconds_of[$target]} $target $corpus"
done | sort -k1,1nr -s)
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
