#!/bin/sh
# Python's pyxs (Debian's python3-pyxs), as it is, against `xenhost serve`.
set -eu
xenhost=$1
python=/usr/bin/python3
if ! [ -x $python ] || ! $python -c 'import pyxs' 2> /dev/null; then
  echo "SKIPPED: pyxs is not installed (Debian package python3-pyxs; tools/ensure-deps.sh installs it)"
  exit 77
fi
m=$(mktemp -d "${TMPDIR:-/tmp}/pyxs-test-XXXXXX")
trap 'kill $store 2>/dev/null || true; wait $store 2>/dev/null || true; rm -rf "$m"' EXIT
"$xenhost" -m "$m" create
"$xenhost" -m "$m" serve 2>/dev/null &
store=$!
# ctest's time-out bounds the wait, so that a loaded machine only makes it slower.
until [ -S "$m/xenstored.socket" ]; do sleep 0.05; done
XENSTORED_PATH="$m/xenstored.socket" $python - << 'PY'
import signal

import pyxs

# A reader that the store has broken waits for ever: fail instead.
signal.alarm(120)

g = b"/local/domain/1"
with pyxs.Client() as c:
    c[g + b"/data/a"] = b"1"
    assert c[g + b"/data/a"] == b"1"
    assert c.list(g + b"/data") == [b"a"]
    assert c.get_perms(g + b"/data/a") == [b"n1"]
    assert c.get_domain_path(1) == g
    assert not c.exists(g + b"/data/missing")
    try:
        c[g + b"/data/missing"]
        raise SystemExit("a missing key was read")
    except pyxs.PyXSError:
        pass
    c.delete(g + b"/data/never")  # missing under an existing node: OK

    c.transaction()
    c[g + b"/data/t"] = b"in"
    assert c.commit()
    assert c[g + b"/data/t"] == b"in"
    c.transaction()
    c[g + b"/data/u"] = b"in"
    c.rollback()
    assert not c.exists(g + b"/data/u")

    c.mkdir(g + b"/data/dir")
    c.set_perms(g + b"/data/dir", [b"n0", b"r1"])
    assert c.get_perms(g + b"/data/dir") == [b"n0", b"r1"]

    m = c.monitor()
    m.watch(g + b"/data/a", b"tok")
    events = m.wait()
    assert next(events) == (g + b"/data/a", b"tok")
    c[g + b"/data/a"] = b"2"
    assert next(events) == (g + b"/data/a", b"tok")
    m.unwatch(g + b"/data/a", b"tok")

    # An event that would not fit a payload is not sent: the reader goes on
    # with the next one.
    token = b"t" * 3000
    m.watch(g + b"/data", token)
    assert next(events) == (g + b"/data", token)
    c[g + b"/data/" + b"l" * 1100] = b"1"
    c[g + b"/data/s"] = b"1"
    assert next(events) == (g + b"/data/s", token)

    # The guest's domain as the toolstack made it; children in creation order.
    assert c[g + b"/vm"] == b"/vm/4f1c"
    assert c.get_perms(g) == [b"n0", b"r1"]
    assert c.get_perms(g + b"/control/zyr") == [b"n1"]
    assert c.list(g + b"/control") == [b"shutdown", b"choose_flag", b"zyr"]
print("ok")
PY
