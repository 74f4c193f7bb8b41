#!/bin/sh
# The host command end to end: create a machine, serve its store, run a guest
# program in it, read and write keys, and print records.
set -eu
xenhost=$1
bin=$(dirname "$xenhost")
m=$(mktemp -d "${TMPDIR:-/tmp}/xenhost-test-XXXXXX")
runner=
trap 'kill $store $runner 2>/dev/null || true; wait $store 2>/dev/null || true; rm -rf "$m"' EXIT
# Polls until the command given succeeds; ctest's time-out bounds the wait, so
# that a slow, loaded machine only makes the test slower.
wait_until() { until eval "$1"; do sleep 0.05; done; }
"$xenhost" -m "$m" create
"$xenhost" -m "$m" serve 2>/dev/null &
store=$!
wait_until '[ -S "$m/host.sock" ]'

"$xenhost" -m "$m" write control/shutdown reboot now
[ "$("$xenhost" -m "$m" read control/shutdown)" = "reboot now" ]
! "$xenhost" -m "$m" read control/missing 2>/dev/null || exit 1
# The toolstack's keys, in the order it made them.
[ "$("$xenhost" -m "$m" ls control | tr '\n' ' ')" = "shutdown choose_flag zyr " ]

# Every byte of a value or path is data of its own command: a newline or a
# space in a path neither ends the command nor starts another.
"$xenhost" -m "$m" write data/keep kept
nl='
'
value="a${nl}rm /local/domain/1/data/keep"
"$xenhost" -m "$m" write data/v "$value"
[ "$("$xenhost" -m "$m" read data/v)" = "$value" ]
[ "$("$xenhost" -m "$m" read data/keep)" = kept ]
"$xenhost" -m "$m" write data/b 'a\nb\\c\x41 d	e'
[ "$("$xenhost" -m "$m" read data/b)" = 'a\nb\\c\x41 d	e' ]
for verb in read rm ls write; do
  for path in "data/v${nl}rm /local/domain/1/data/keep" "data/v rm" "data/v${nl}"; do
    ! "$xenhost" -m "$m" $verb "$path" x 2>/dev/null || exit 1
  done
done
[ "$("$xenhost" -m "$m" read data/keep)" = kept ]
[ "$("$xenhost" -m "$m" read data/v)" = "$value" ]
[ "$("$xenhost" -m "$m" ls data | tr '\n' ' ')" = "keep v b " ]

# A missing PATH (or VALUE) is a usage error and an empty path names no key:
# each fails with a message and changes nothing, the guest's home included.
before=$("$xenhost" -m "$m" dump)
for cmd in "rm:PATH" "rm '':empty" "write '' v:empty" "write data/keep:VALUE" "read '':empty" "read:PATH" "ls '':empty" \
  "ls:PATH" "watch '' 1 5:empty" "watch:PATH"; do
  rc=0; eval "\"\$xenhost\" -m \"\$m\" ${cmd%:*}" > /dev/null 2> "$m.err" || rc=$?
  [ $rc = 1 ] && grep -q "${cmd##*:}" "$m.err" || { echo "xenhost ${cmd%:*}: exit $rc, $(cat "$m.err")"; exit 1; }
done
rm -f "$m.err"
[ "$("$xenhost" -m "$m" dump)" = "$before" ]
[ "$("$xenhost" -m "$m" read vm)" = /vm/4f1c ]

# No request carries more than 4096 bytes: "/local/domain/1/data/big", its
# NUL and the value.
fits=$(head -c 4071 /dev/zero | tr '\0' v)
"$xenhost" -m "$m" write data/big "$fits"
[ "$("$xenhost" -m "$m" read data/big)" = "$fits" ]
rc=0; "$xenhost" -m "$m" write data/big "${fits}w" 2> "$m.err" || rc=$?
[ $rc = 1 ] && grep -q 4096 "$m.err" || { echo "an oversized write: exit $rc"; exit 1; }
rm -f "$m.err"
[ "$("$xenhost" -m "$m" read data/big)" = "$fits" ]
"$xenhost" -m "$m" rm data/big

# A guest program's write reaches the host; the host's answer reaches it.
"$xenhost" -m "$m" run --bg xsdemo > /dev/null
wait_until '"$xenhost" -m "$m" read control/zyr/demo/request > /dev/null 2>&1'
[ "$("$xenhost" -m "$m" read control/zyr/demo/request)" = "hello from the guest" ]
"$xenhost" -m "$m" write control/zyr/demo/answer done
wait_until 'grep -q "value \"done\"" "$m"/logs/xsdemo-*.out 2>/dev/null'

# Records print by kind; an absent service cannot be started or controlled.
"$xenhost" -m "$m" records > /dev/null
! "$xenhost" -m "$m" start GuestWatch 2>/dev/null || exit 1
! "$xenhost" -m "$m" control GuestWatch stop 2>/dev/null || exit 1

# A started service runs with its recovery: its process, ended without the
# service having stopped, is started again; a stop ends it for good.
kill $store; wait $store 2>/dev/null || true
echo '{"time_scale": 50}' > "$m.json"
"$xenhost" -m "$m" create "$m.json"
rm -f "$m.json"
"$xenhost" -m "$m" serve 2>/dev/null &
store=$!
wait_until '[ -S "$m/host.sock" ]'
"$xenhost" -m "$m" run --as 'C:\Program Files\Hollinpack\bin\guestwatch.exe' guestwatch -i > /dev/null
# The runner keeps its output open: the command's answer, its pid, goes to a file.
"$xenhost" -m "$m" start GuestWatch > "$m.runner"
runner=$(cat "$m.runner")
rm -f "$m.runner"
wait_until '[ "$("$xenhost" -m "$m" read control/zyr/monitor-service-flag 2>/dev/null)" = true ] && [ -s "$m/services/guestwatch.pid" ]'
first=$(cat "$m/services/guestwatch.pid")
kill -9 "$first"
wait_until '"$xenhost" -m "$m" records services | grep -q "\"op\":\"restart\"" && [ -s "$m/services/guestwatch.pid" ] &&
  [ "$(cat "$m/services/guestwatch.pid")" != "$first" ]'
"$xenhost" -m "$m" control GuestWatch stop
wait_until '! kill -0 "$runner" 2>/dev/null'
[ "$("$xenhost" -m "$m" records services | grep -c '"op":"restart"')" = 1 ]
echo ok
