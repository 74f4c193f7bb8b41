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

say "machine $DEMO_MACHINE"
"$XENHOST" -m "$DEMO_MACHINE" create tools/demo.d/machine.json
"$XENHOST" -m "$DEMO_MACHINE" serve 2>/dev/null &
STORE=$!
trap 'kill $STORE 2>/dev/null || true; wait $STORE 2>/dev/null || true' EXIT
i=0
while [ ! -S "$DEMO_MACHINE/host.sock" ]; do
  i=$((i + 1))
  [ $i -lt 200 ] || { echo "the store did not start"; exit 1; }
  sleep 0.05
done

for section in tools/demo.d/[0-9]*.sh; do
  . "./$section"
done

say "what the machine recorded"
"$XENHOST" -m "$DEMO_MACHINE" records
say "the store at the end"
"$XENHOST" -m "$DEMO_MACHINE" dump
