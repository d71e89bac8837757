#!/usr/bin/env bash
# Sets up the machine, builds, and runs the main job: an end-to-end example
# on a local directory archive (create, put, list, get, compare).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
"$ROOT/scripts/setup.sh" "$BUILD"
VAULTCTL="$BUILD/tools/vaultctl/vaultctl"
"$VAULTCTL" -v

WORK="$(mktemp -d "${TMPDIR:-/tmp}/vault-example-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
ARCHIVE="$WORK/example.vlt"
SAMPLE="$WORK/sample.bin"
head -c $((5 * 1024 * 1024)) /dev/urandom >"$SAMPLE"

echo "== creating archive $ARCHIVE with a full slice holding 'sample' ($(stat -c %s "$SAMPLE") bytes)"
"$VAULTCTL" -f "$ARCHIVE" -m rewrite -C full -p sample --src-file "$SAMPLE" -F

echo "== listing the items"
"$VAULTCTL" -f "$ARCHIVE" -l

echo "== getting 'sample' back"
"$VAULTCTL" -f "$ARCHIVE" -g sample -o "$WORK/restored.bin"

echo "== comparing"
cmp "$SAMPLE" "$WORK/restored.bin"
echo "SUCCESS: the item read back from the archive equals the file put into it"
