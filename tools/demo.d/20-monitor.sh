# The monitor: GuestWatch installed and started as a service in the Windows
# Server 2019 guest, the keys it writes, a few host requests, its end.
GW_PATH='C:\Program Files (x86)\Hollinpack\bin\guestwatch.exe'
gw_host() { "$XENHOST" -m "$DEMO_MACHINE" "$@"; }

# The tools as the installer leaves them: the install folder with its version file.
mkdir -p "$DEMO_MACHINE/c/Program Files (x86)/Hollinpack/bin"
printf 'ZYRPVDRIVERTOOLS1.3.0.215\r\n' > "$DEMO_MACHINE/c/Program Files (x86)/Hollinpack/bin/version.ini"

say "guestwatch -i: install the service GuestWatch"
gw_host run --as "$GW_PATH" guestwatch -i | sed 's/^/  /'

say "the keys GuestWatch writes, as they change (repeated values left out)"
rm -f "$DEMO_MACHINE/zyr.fifo"
mkfifo "$DEMO_MACHINE/zyr.fifo"
"$XENHOST" -m "$DEMO_MACHINE" watch control/zyr 0 60 > "$DEMO_MACHINE/zyr.fifo" &
WATCH=$!
# Each key's line only when its value changed; ends when the watch ends.
(last=""
 while read -r key value; do
   case "$last" in *"|$key=$value|"*) continue ;; esac
   last=$(printf '%s' "$last" | sed "s#|$key=[^|]*|##")"|$key=$value|"
   echo "  $key $value"
 done) < "$DEMO_MACHINE/zyr.fifo" &
SHOW=$!
sleep 0.5
echo "host: publishes its disk map (three disks) and asks for gateways (exinfo bit 2)"
gw_host write control/zyr/disk-mapinfo 3-768:0-832:1-5632:2 > /dev/null
gw_host write control/zyr/exinfo_flag 4 > /dev/null
echo "host: starts the service"
gw_host start GuestWatch > /dev/null
wait_key "$DEMO_MACHINE" control/zyr/monitor-service-flag true
sleep 1

say "the first CPU, disk and network reports, as the host reads them"
for key in cpu disk disk-ext-1 vif vif_extra1 netinfo netinfo_1; do
  printf '  control/zyr/%s %s\n' "$key" "$(gw_host read control/zyr/$key)"
done

say "host: heartbeat every 2 s, then stopped"
gw_host write control/zyr/heartbeat_rate 2
sleep 0.6
gw_host write control/zyr/heartbeat_rate 0
sleep 1

say "host: asks for the static information again"
gw_host write control/zyr/static-info-flag 1
sleep 1

say "host: the paravirtual drivers resumed"
gw_host write control/zyr/driver-resume-flag 1
wait_key "$DEMO_MACHINE" control/zyr/driver-resume-flag 2
sleep 1

say "host: the machine shuts down (service control)"
gw_host control GuestWatch shutdown
wait_key "$DEMO_MACHINE" control/zyr/monitor-service-flag false
sleep 0.5
kill $WATCH 2>/dev/null || true
wait $WATCH $SHOW 2>/dev/null || true

say "guestwatch -u: remove the service"
gw_host run --as "$GW_PATH" guestwatch -u | sed 's/^/  /'

say "the service control manager and the programs GuestWatch started"
gw_host records services | sed 's/^/  /'
gw_host records service_status | sed 's/^/  /'
gw_host records processes | sed 's/^/  /'
