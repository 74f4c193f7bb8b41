#!/bin/sh
# check_pe.sh FILE exports NAME@ORDINAL...   the export table holds each name at its ordinal
# check_pe.sh FILE imports-only DLL!FUNC...  every import is one of the given (DLL!* allows a whole DLL)
# check_pe.sh FILE imports-within SYSTEM      every import is exported by that Windows (exports/SYSTEM/<dll>,
#                                             and the system named in exports/SYSTEM/BASE, if any)
# check_pe.sh FILE no-import DLL...          none of these DLLs is imported
# check_pe.sh FILE no-import-function NAME... no DLL's import list names one of these
# check_pe.sh FILE dll-name NAME              the export directory names the library NAME
# check_pe.sh FILE execution-level LEVEL      the embedded manifest asks for that level
set -eu
file=$1 mode=$2
shift 2
[ -f "$file" ] || { echo "missing: $file"; exit 1; }
case "$file" in
  */win-i686/*) objdump=i686-w64-mingw32-objdump ;;
  *) objdump=x86_64-w64-mingw32-objdump ;;
esac
dump=$($objdump -p "$file")
fail=0
case "$mode" in
  exports)
    # Lines of the export table look like "\t[   0] +base[   1]  0000 CoRequireReboot";
    # binutils 2.40 prints "\t[   0] CoRequireReboot", the ordinal less the base.
    table=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p')
    base=$(printf '%s\n' "$dump" | sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p' | head -n 1)
    for want in "$@"; do
      name=${want%@*} ord=${want#*@}
      idx=$((ord - ${base:-1}))
      if ! printf '%s\n' "$table" | grep -Eq "\+base\[ *$ord\] +[0-9a-f]+ +$name\$|^[[:space:]]*\[ *$idx\] +$name\$"; then
        echo "export $name is not at ordinal $ord"; fail=1
      fi
    done
    ;;
  imports-only)
    # One pass: DLL names compare without regard to case, function names exactly.
    printf '%s\n' "$dump" | awk -v allowed="$*" '
      BEGIN { n = split(allowed, a, " "); for (i = 1; i <= n; i++) { split(a[i], p, "!"); ok[tolower(p[1]) "!" p[2]] = 1 } }
      /DLL Name:/ { dll = tolower($3) }
      /^\t[0-9a-f]+[ \t]+[0-9]+ +[A-Za-z_]/ {
        if (!((dll "!" $3) in ok) && !((dll "!*") in ok)) { print "unexpected import " dll "!" $3; bad = 1 }
      }
      END { exit bad }' || fail=1
    ;;
  imports-within)
    lists=$(dirname "$0")/exports system=$1 files=
    while [ -n "$system" ]; do
      [ -d "$lists/$system" ] || { echo "no export lists for $system"; exit 2; }
      for f in "$lists/$system"/*.dll; do files="$files $f"; done
      system=$(cat "$lists/$system/BASE" 2>/dev/null || true)
    done
    # The lists first (one file per DLL, named after it), then the dump.
    { for f in $files; do printf 'LIST %s\n' "${f##*/}"; sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$f"; done
      printf 'DUMP\n%s\n' "$dump"; } | awk -v os="$1" '
      $1 == "LIST" { list = tolower($2); next }
      $1 == "DUMP" { dumping = 1; next }
      !dumping { exported[list "!" $1] = 1; next }
      /DLL Name:/ { dll = tolower($3) }
      /^\t[0-9a-f]+[ \t]+[0-9]+ +[A-Za-z_]/ {
        if (!((dll "!" $3) in exported)) { print dll "!" $3 " is not exported by " os; bad = 1 }
      }
      END { exit bad }' || fail=1
    ;;
  no-import)
    for dll in "$@"; do
      if printf '%s\n' "$dump" | grep -qi "DLL Name: $dll\$"; then echo "imports $dll"; fail=1; fi
    done
    ;;
  no-import-function)
    for fn in "$@"; do
      if printf '%s\n' "$dump" | grep -Eq "^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+$fn\$"; then echo "imports $fn"; fail=1; fi
    done
    ;;
  dll-name)
    printf '%s\n' "$dump" | grep -Eq "^Name[[:space:]]+[0-9a-f]+ $1\$" || { echo "export directory does not name $1"; fail=1; }
    ;;
  execution-level)
    ${objdump%objdump}strings -n 8 "$file" | grep -q "<requestedExecutionLevel level=\"$1\"" || { echo "no manifest asking for $1"; fail=1; }
    ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac
exit $fail
