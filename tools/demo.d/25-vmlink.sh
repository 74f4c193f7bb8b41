# Two VMs sharing a shared-memory device, each a process holding its own
# vmbridge driver; in each an application of vmlink: a receiver on the GSD
# VM, a sender on the appvm, sending two short messages and one of 20 MB,
# which travels as three blocks and arrives whole.
say "vmlink: a sender and a receiver on two VMs sharing a device"
GSD_VM=$(mktemp -d "${TMPDIR:-/tmp}/guesttools-gsd-XXXXXX")
APP_VM=$(mktemp -d "${TMPDIR:-/tmp}/guesttools-appvm-XXXXXX")
for m in "$GSD_VM" "$APP_VM"; do
  printf '{"time_scale": 10}\n' > "$m.json"
  "$XENHOST" -m "$m" create "$m.json"
  rm -f "$m.json"
done
"$XENHOST" -m "$GSD_VM" shm-pair "$APP_VM"
for m in "$GSD_VM" "$APP_VM"; do
  # The VM keeps running in the background; its pid goes to a file, since
  # the process keeps what it was given as its output.
  "$XENHOST" -m "$m" run --bg vmbridge_vm > "$m.pid"
  i=0
  until [ -S "$m/vmhost.sock" ]; do
    i=$((i + 1)); [ $i -lt 600 ] || { echo "the VM process did not start"; exit 1; }
    sleep 0.05
  done
  "$XENHOST" -m "$m" vm start > /dev/null
done
echo "  both VMs started; waiting for their event channel"
for m in "$GSD_VM" "$APP_VM"; do
  i=0
  until "$XENHOST" -m "$m" vm state | grep -q '"ready":1'; do
    i=$((i + 1)); [ $i -lt 1200 ] || { echo "the channel did not come up"; exit 1; }
    sleep 0.05
  done
done
# xenhost prints a program's output when it ends.
"$XENHOST" -m "$GSD_VM" run vmlink_receiver 5 3 > "$GSD_VM/receiver.out" &
RECEIVER=$!
# The sender asks again while the receiver is not yet accepting.
sleep 0.5
"$XENHOST" -m "$APP_VM" run vmlink_sender 5 "hello from the appvm" "a second message" @20000000 | sed 's/^/  appvm: /'
wait $RECEIVER || true
sed 's/^/  GSD VM: /' "$GSD_VM/receiver.out"
for m in "$APP_VM" "$GSD_VM"; do "$XENHOST" -m "$m" vm quit > /dev/null 2>&1 || true; done
rm -rf "$GSD_VM" "$APP_VM" "$GSD_VM.pid" "$APP_VM.pid"
