#!/bin/sh
# check_pe_text.sh FILE dll-name NAME               the export directory names the library NAME
# check_pe_text.sh FILE execution-level LEVEL       the embedded manifest asks for that level
# check_pe_text.sh FILE no-import-function NAME     no DLL's import list names NAME
set -eu
file=$1 mode=$2 arg=$3
[ -f "$file" ] || { echo "missing: $file"; exit 1; }
case "$file" in
  */win-i686/*) prefix=i686-w64-mingw32 ;;
  *) prefix=x86_64-w64-mingw32 ;;
esac
case "$mode" in
  dll-name)
    $prefix-objdump -p "$file" | grep -Eq "^Name[[:space:]]+[0-9a-f]+ $arg\$" || { echo "export directory does not name $arg"; exit 1; }
    ;;
  execution-level)
    $prefix-strings -n 8 "$file" | grep -q "<requestedExecutionLevel level=\"$arg\"" || { echo "no manifest asking for $arg"; exit 1; }
    ;;
  no-import-function)
    if $prefix-objdump -p "$file" | grep -Eq "^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+$arg\$"; then
      echo "imports $arg"; exit 1
    fi
    ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac
