#!/bin/sh
# Runs every fuzz target of a fuzz tree for a fixed number of executions,
# JOBS at a time, and prints per target the executions and the findings.
#   tests/fuzz/run.sh BUILD_DIR RUNS [JOBS]
# A target starts from its corpus in the tree and grows a working copy of it
# in BUILD_DIR/fuzz-corpus/<target>; an input that breaks it is kept as
# BUILD_DIR/fuzz-findings/<target>/crash-* (or leak-*, timeout-*), to be
# added to the tree's corpus once mended. Exits 1 when any target found one.
set -eu
build=$(cd "$1" && pwd)
runs=$2
jobs=${3:-1}
self=$(cd "$(dirname "$0")" && pwd)/run.sh

if [ "${FUZZ_ONE:-}" ]; then
  name=$FUZZ_ONE
  mkdir -p "$build/fuzz-corpus/$name" "$build/fuzz-findings/$name"
  "$build/bin/fuzz_$name" -runs="$runs" -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-findings/$name/" \
    "$build/fuzz-corpus/$name" "$(dirname "$self")/corpus/$name" >"$build/fuzz-logs/$name.log" 2>&1 || true
  exit 0
fi

rm -rf "$build/fuzz-logs"
mkdir -p "$build/fuzz-logs"
targets=$(cd "$build/bin" && ls fuzz_* | sed 's/^fuzz_//')
for t in $targets; do echo "$t"; done |
  xargs -P "$jobs" -I{} env FUZZ_ONE={} "$self" "$build" "$runs"

status=0
printf '%-24s %12s %8s  %s\n' target executions seconds findings
for t in $targets; do
  log=$build/fuzz-logs/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  found=$(ls "$build/fuzz-findings/$t" 2>/dev/null | tr '\n' ' ')
  if [ -z "$execs" ] || [ -n "$found" ] || grep -q "ERROR: libFuzzer\|SUMMARY: .*Sanitizer" "$log"; then
    status=1
    [ -n "$found" ] || found="see $log"
  fi
  printf '%-24s %12s %8s  %s\n' "$t" "${execs:-?}" "${secs:-?}" "${found:-none}"
done
exit $status
