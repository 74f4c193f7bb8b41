#!/bin/sh
# The standard xenstore command-line tools (Debian's xenstore-utils), as they
# are, against `xenhost serve`: reads, writes, listings, removal, permissions,
# a directory too long for one reply, a watch, and a restart of the store.
set -eu
xenhost=$1
if ! command -v xenstore-read > /dev/null 2>&1; then
  echo "SKIPPED: the xenstore command-line tools are not installed (Debian package xenstore-utils; tools/ensure-deps.sh installs it)"
  exit 77
fi
m=$(mktemp -d "${TMPDIR:-/tmp}/xsutils-test-XXXXXX")
store=""
trap '[ -z "$store" ] || { kill $store 2>/dev/null; wait $store 2>/dev/null; }; rm -rf "$m"' EXIT
serve() {
  "$xenhost" -m "$m" serve 2>/dev/null &
  store=$!
  # The pid file comes after the saved tree and permissions are loaded; the
  # socket may still be there from the last run. ctest's time-out bounds the
  # waits here, so that a loaded machine only makes the test slower.
  until [ -f "$m/xenstored.pid" ]; do sleep 0.05; done
}
stop() {
  kill "$store"
  wait "$store" || true
  store=""
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
"$xenhost" -m "$m" create
serve
export XENSTORED_PATH="$m/xenstored.socket"
g=/local/domain/1

xenstore-write $g/control/shutdown reboot $g/data/a 1
[ "$(xenstore-read $g/control/shutdown)" = reboot ] || fail read
[ "$("$xenhost" -m "$m" read control/shutdown)" = reboot ] || fail "the guest's key"
! xenstore-read $g/control/missing 2> /dev/null || fail "a missing key"
xenstore-exists $g/data/a || fail exists
! xenstore-exists $g/data/b || fail "exists of a missing key"
[ "$(xenstore-list $g/control | tr '\n' ' ')" = "shutdown choose_flag zyr " ] || fail list
xenstore-ls $g | grep -q 'shutdown = "reboot"' || fail ls
[ "$(xenstore-list / | tr '\n' ' ')" = "local vm " ] || fail "list of the root"
# Children in the order they were made; permissions as the toolstack gave them.
xenstore-write $g/data/order/b 1 $g/data/order/a 2 $g/data/order/c 3
[ "$(xenstore-list $g/data/order | tr '\n' ' ')" = "b a c " ] || fail "creation order"
xenstore-ls -p $g | grep -q '^control = "".*(n0,r1)' || fail "permissions of control"
xenstore-ls -p $g/control | grep -q '^ *zyr = "".*(n1)' || fail "permissions of control/zyr"
[ "$(xenstore-read $g/vm)" = /vm/4f1c ] || fail "the VM path"
! xenstore-write "$g/bad path" x 2> /dev/null || fail "an invalid path"
! xenstore-write "$g/data/" x 2> /dev/null || fail "a trailing slash"

xenstore-chmod $g/data/a n0 r1
xenstore-ls -p $g/data | grep -q '(n0,r1)' || fail chmod
! xenstore-chmod $g/data/a n2 2> /dev/null || fail "chmod to an owner that is no domain"
xenstore-ls -p $g/data | grep -q '(n0,r1)' || fail "permissions after a refused chmod"
xenstore-rm $g/data/never || fail "rm of a missing node under an existing one"
xenstore-rm $g/control/shutdown
! xenstore-exists $g/control/shutdown || fail rm

# More children than one reply holds.
args=""
for i in $(seq 1000 1399); do args="$args $g/many/child-$i x"; done
# shellcheck disable=SC2086
xenstore-write $args
[ "$(xenstore-list $g/many | wc -l)" = 400 ] || fail "a long directory"
[ "$(xenstore-list $g/many | tail -n 1)" = child-1399 ] || fail "the end of a long directory"

# A watch: its registration event, then a change.
xenstore-watch -n 2 $g/data > "$m/watch.out" &
watcher=$!
i=0
while kill -0 $watcher 2> /dev/null; do
  i=$((i + 1))
  xenstore-write $g/data/w "$i"
  sleep 0.05
done
wait $watcher || fail "xenstore-watch failed"
[ "$(head -n 1 "$m/watch.out")" = $g/data ] || fail "the registration event"
[ "$(sed -n 2p "$m/watch.out")" = $g/data/w ] || fail "the change event"

# A restart keeps values, bytes that are not UTF-8 and permissions, and
# names beginning with "@" (a special name's among them) below the home.
xenstore-write $g/data/bytes "$(printf 'a\377b')"
xenstore-write $g/@x kept $g/@releaseDomain node
xenstore-chmod $g/@releaseDomain n1
stop
serve
[ "$(xenstore-read $g/@x)" = kept ] || fail "a name beginning with @ after a restart"
xenstore-ls -p $g | grep -q '^@releaseDomain = "node".*(n1)' || fail "a special name's node after a restart"
[ "$(xenstore-read $g/data/bytes)" = 'a\xffb' ] || fail "bytes after a restart"
xenstore-ls -p $g/data | grep -q '^a = "1".*(n0,r1)' || fail "permissions after a restart"
[ "$(xenstore-list $g/data/order | tr '\n' ' ')" = "b a c " ] || fail "creation order after a restart"
! xenstore-exists $g/control/shutdown || fail "a removed node after a restart"
echo ok
