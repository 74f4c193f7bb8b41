# A storage snapshot taken while the guest's writers are frozen: the host asks
# snapagent, which runs a VSS backup through the provider snapsource; the
# provider hands the moment to the host and waits for its answer. The provider
# waits 9 s at most, so this section runs on a machine of its own whose clock
# goes at real speed, leaving a person's host time to answer.
say "a storage snapshot with the guest's writers frozen"
SNAP_MACHINE=$(mktemp -d "${TMPDIR:-/tmp}/guesttools-snapshot-XXXXXX")
sx() { "$XENHOST" -m "$SNAP_MACHINE" "$@"; }
value() { sx read "$1" 2>/dev/null || true; }
printf '{"time_scale": 1, "drives": {"C": "fixed", "D": "cdrom", "E": "removable"}}\n' > "$SNAP_MACHINE.json"
sx create "$SNAP_MACHINE.json"
rm -f "$SNAP_MACHINE.json"
serve_store "$SNAP_MACHINE"
SNAP_STORE=$STORE_PID

HB='C:\Program Files (x86)\Hollinpack\bin'
folder="$SNAP_MACHINE/c/Program Files (x86)/Hollinpack/bin"
mkdir -p "$folder"
ln -sf "$BIN/snapsource.so" "$folder/snapsource.dll"
for script in registercmd_x64.bat unregistercmd_x64.bat; do
  printf '@rem registers the provider\r\n' > "$folder/$script"
done

sx run --as "$HB\\snapagent.exe" --bg snapagent > /dev/null
wait_key "$SNAP_MACHINE" control/zyr/vss_flag 0
echo "host: writes control/zyr/storage_snapshot_flag = 1"
sx write control/zyr/storage_snapshot_flag 1
wait_key "$SNAP_MACHINE" control/zyr/storage_snapshot_flag 2
echo "host: the provider asks with \"2\"; the writers: $(tr -d ' \n' < "$SNAP_MACHINE/vss_state.json")"
echo "host: takes the storage snapshot and answers 3"
sx write control/zyr/storage_snapshot_flag 3
while :; do
  flag=$(value control/zyr/vss_flag)
  [ "$flag" = "0" ] || [ "$flag" = "-1" ] && break
  sleep 0.05
done
echo "host: control/zyr/vss_flag = $flag"
echo "guest: what the provider reported"
sx records eventlog | sed -n 's/^ *\[TQ type [0-9]* id 77777\] /  /p' | head -n 20
# snapagent ends with its store.
kill "$SNAP_STORE" 2>/dev/null || true
wait "$SNAP_STORE" 2>/dev/null || true
echo "(the snapshot machine: $SNAP_MACHINE)"
