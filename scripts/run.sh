#!/usr/bin/env bash
# Sets up the machine, builds, and runs the main job: an end-to-end example
# on a local directory archive (create, put, list, get, compare), then the
# same on a RedadEdiz store served by the loopback test server.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
"$ROOT/scripts/setup.sh" "$BUILD"
VAULTCTL="$BUILD/tools/vaultctl/vaultctl"
"$VAULTCTL" -v

WORK="$(mktemp -d "${TMPDIR:-/tmp}/vault-example-XXXXXX")"
SERVER_PID=""
cleanup() {
    if [ -n "$SERVER_PID" ]; then
        kill "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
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

# ---- the same on a RedadEdiz store ----
SERVER="$BUILD/tests/lodestar_server/lodestar_test_server_main"
USER_NAME="vault-example"
PASSWORD="$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
STORE="examples"
SERVER_LOG="$WORK/server.log"

# The client always uses ports 9387 (commands) and 9388 (data): the server
# gets a loopback address of its own so that it collides with nothing.
start_server() {
    local address="$1"
    "$SERVER" --listen "$address:9387" --listen "$address:9388" --vendor Corvane \
        --identifier "$USER_NAME" --password "$PASSWORD" --store "$STORE" >"$SERVER_LOG" 2>&1 &
    SERVER_PID=$!
    for _ in $(seq 100); do
        if grep -q "^listening on $address:9388" "$SERVER_LOG"; then return 0; fi
        if ! kill -0 "$SERVER_PID" 2>/dev/null; then break; fi
        sleep 0.1
    done
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
    return 1
}
ADDRESS=""
for _ in $(seq 16); do
    candidate="127.$((RANDOM % 254 + 1)).$((RANDOM % 254 + 1)).$((RANDOM % 254 + 1))"
    if start_server "$candidate"; then ADDRESS="$candidate"; break; fi
done
if [ -z "$ADDRESS" ]; then
    echo "FAILED: the loopback test server did not start" >&2
    cat "$SERVER_LOG" >&2
    exit 1
fi
echo "== loopback RedadEdiz test server on $ADDRESS (ports 9387 and 9388), store '$STORE', pid $SERVER_PID"

# The client's session log (redadediz.log) goes to the state directory.
export XDG_STATE_HOME="$WORK/state"
redadediz() {
    "$VAULTCTL" --redadediz "$ADDRESS" --redadediz-user "$USER_NAME" --redadediz-password "$PASSWORD" \
        --redadediz-store "$STORE" -f /example/example.vlt "$@"
}

echo "== creating archive /example/example.vlt on the store with a full slice holding 'sample'"
redadediz -m append -C full -p sample --src-file "$SAMPLE" -F

echo "== listing the items"
redadediz -l

echo "== getting 'sample' back"
redadediz -g sample -o "$WORK/restored-redadediz.bin"

echo "== comparing"
cmp "$SAMPLE" "$WORK/restored-redadediz.bin"

echo "== stopping the test server; the objects of its store:"
kill "$SERVER_PID"
wait "$SERVER_PID" || true
SERVER_PID=""
grep "^object " "$SERVER_LOG"
echo "SUCCESS: the item read back from the RedadEdiz store equals the file put into it"
