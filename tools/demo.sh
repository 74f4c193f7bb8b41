#!/bin/sh
# The demo: a simulated machine, its XenStore served by the simulated host,
# and the sections of tools/demo.d run in order against it.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build/native}
BIN=$(cd "$BUILD/bin" && pwd)
XENHOST=$BIN/xenhost
DEMO_MACHINE=$(mktemp -d "${TMPDIR:-/tmp}/guesttools-demo-XXXXXX")
export BIN XENHOST DEMO_MACHINE

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# Polls (every 0.05 s, 30 s at most) until key $2 of machine $1 reads $3.
wait_key() {
  i=0
  until [ "$("$XENHOST" -m "$1" read "$2" 2>/dev/null)" = "$3" ]; do
    i=$((i + 1))
    [ $i -lt 600 ] || { echo "gave up waiting for $2 = $3"; exit 1; }
    sleep 0.05
  done
}

# Serves the store of machine $1 in the background (its process: STORE_PID)
# until the demo ends.
STORES=""
trap 'for p in $STORES; do kill $p 2>/dev/null || true; wait $p 2>/dev/null || true; done' EXIT
serve_store() {
  "$XENHOST" -m "$1" serve 2>/dev/null &
  STORE_PID=$!
  STORES="$STORES $STORE_PID"
  i=0
  while [ ! -S "$1/host.sock" ]; do
    i=$((i + 1))
    [ $i -lt 200 ] || { echo "the store did not start"; exit 1; }
    sleep 0.05
  done
}

say "machine $DEMO_MACHINE"
"$XENHOST" -m "$DEMO_MACHINE" create tools/demo.d/machine.json
serve_store "$DEMO_MACHINE"

for section in tools/demo.d/[0-9]*.sh; do
  . "./$section"
done

say "what the machine recorded"
"$XENHOST" -m "$DEMO_MACHINE" records
say "the store at the end"
"$XENHOST" -m "$DEMO_MACHINE" dump
