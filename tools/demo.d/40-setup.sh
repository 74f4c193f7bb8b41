# Setup on a 64-bit Windows Server 2019 of its own: a fresh install from the
# installation media, then, with the tools installed, a staged upgrade that
# registers the shutdown script and asks for the reboot.
SETUP_MACHINE=$(mktemp -d "${TMPDIR:-/tmp}/guesttools-setup-XXXXXX")
setup_host() { "$XENHOST" -m "$SETUP_MACHINE" "$@"; }
SETUP_EXE='C:\media\Setup.exe'

# The machine as the media and an installer package leave it; $1 is the
# install state (a "registry" entry) or nothing.
setup_machine() {
  cat > "$SETUP_MACHINE.json" <<JSON
{
  "time_scale": 1000,
  "message_box_answers": [6, 1],
  "registry": {
    "HKLM\\\\SOFTWARE\\\\WOW6432Node\\\\Microsoft\\\\Windows NT\\\\CurrentVersion": {"ProductName": "Windows Server 2019 Datacenter"}
    $1
  },
  "files": {
    "C:\\\\Windows\\\\System32\\\\ntoskrnl.exe": "kernel",
    "C:\\\\Windows\\\\SysWOW64\\\\cmd.exe": "32-bit cmd",
    "C:\\\\media\\\\Setup.exe": "setup",
    "C:\\\\media\\\\PVDriver\\\\pvdriver-win2016-64bit.exe": "package",
    "C:\\\\media\\\\PVDriver\\\\pvdriver-win2019-64bit.exe": "package",
    "C:\\\\media\\\\UpgradeDir\\\\windows 2019_64\\\\shutdown.bat": "@echo finishing the upgrade\\r\\n",
    "C:\\\\media\\\\UpgradeDir\\\\windows 2019_64\\\\bin\\\\guestwatch.exe": "monitor",
    "C:\\\\media\\\\UpgradeDir\\\\windows 2019_64\\\\bin\\\\version.ini": "ZYRPVDRIVERTOOLS2.5.0.136\\r\\n"
  },
  "version_resources": {
    "C:\\\\Windows\\\\System32\\\\ntoskrnl.exe": {"file_version": "10.0.17763.1"},
    "C:\\\\media\\\\Setup.exe": {"file_version": "2.5.0.136", "strings": {"000904b0": {"ProductVersion": "2.5.0.136"}}}
  }
}
JSON
  setup_host create "$SETUP_MACHINE.json"
  rm -f "$SETUP_MACHINE.json"
}
setup_log() {
  sed 's/^[0-9-]* [0-9:]* : \[Setup\] /  /' "$SETUP_MACHINE/c/Program Files (x86)/hollinpack.log"
}

say "Setup /quiet on a machine without the tools: the package for this Windows"
setup_machine ""
echo "guest: Setup.exe /quiet /log \"C:\\install logs\\pv.log\" ends with $(setup_host run --bits 32 --as "$SETUP_EXE" Setup /quiet /log 'C:\install logs\pv.log'; echo $?)"
echo "what Setup started:"
setup_host records processes | sed 's/^/  /'
echo "its log:"
setup_log

say "Setup with the tools 2.5.0.100 installed: a staged upgrade"
setup_machine ', "HKLM\\\\SYSTEM\\\\Setup\\\\QuarnexPV": {"installflag": {"type": "REG_SZ", "data": "true", "nul": false}, "NewVersion": {"type": "REG_SZ", "data": "2.5.0.100", "nul": false}}'
echo "guest: Setup.exe ends with $(setup_host run --bits 32 --as "$SETUP_EXE" Setup; echo $?)"
echo "the questions the user answered (Yes, then OK to reboot):"
setup_host records message_boxes | sed 's/"text_hex":"[0-9a-f]*",\{0,1\}//; s/"caption_hex":"[0-9a-f]*",\{0,1\}//; s/^/  /'
echo "the staged folder C:\\zyrtools_temp\\pvdriver:"
(cd "$SETUP_MACHINE/c/zyrtools_temp/pvdriver" && find . -type f | sed 's/^\./  /')
echo "scripts.ini:"
tr -d '\r' < "$SETUP_MACHINE/c/Windows/System32/GroupPolicy/Machine/Scripts/scripts.ini" | sed 's/^/  /'
echo "gpt.ini:"
tr -d '\r' < "$SETUP_MACHINE/c/Windows/System32/GroupPolicy/gpt.ini" | sed 's/^/  /'
echo "what Setup started, the policy refresh and the reboot:"
setup_host records processes | sed 's/^/  /'
setup_host records policy_refresh | sed 's/^/  /'
setup_host records exit_windows | sed 's/^/  /'
echo "its log:"
setup_log
echo "(the Setup machine: $SETUP_MACHINE)"
