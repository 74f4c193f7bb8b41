# A guest program's round trip through the XenStore client.
say "a guest program talks to the host through XenStore"
"$XENHOST" -m "$DEMO_MACHINE" run --as 'C:\Program Files (x86)\Hollinpack\bin\xsdemo.exe' --bg xsdemo > /dev/null
until "$XENHOST" -m "$DEMO_MACHINE" read control/zyr/demo/request > /dev/null 2>&1; do sleep 0.1; done
echo "host: reads control/zyr/demo/request = $("$XENHOST" -m "$DEMO_MACHINE" read control/zyr/demo/request)"
echo "host: writes control/zyr/demo/answer = \"hello from the host\""
"$XENHOST" -m "$DEMO_MACHINE" write control/zyr/demo/answer hello from the host
sleep 1
cat "$DEMO_MACHINE"/logs/xsdemo-*.out 2>/dev/null | sed 's/^/  /'
