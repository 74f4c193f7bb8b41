#!/bin/sh
# check_pe.sh FILE exports NAME@ORDINAL...   the export table holds each name at its ordinal
# check_pe.sh FILE imports-only DLL!FUNC...  every import is one of the given (DLL!* allows a whole DLL)
# check_pe.sh FILE no-import DLL...          none of these DLLs is imported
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
    # Lines of the export table look like "\t[   0] +base[   1]  0000 CoRequireReboot".
    table=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p')
    for want in "$@"; do
      name=${want%@*} ord=${want#*@}
      if ! printf '%s\n' "$table" | grep -Eq "\+base\[ *$ord\] +[0-9a-f]+ +$name\$"; then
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
  no-import)
    for dll in "$@"; do
      if printf '%s\n' "$dump" | grep -qi "DLL Name: $dll\$"; then echo "imports $dll"; fail=1; fi
    done
    ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac
exit $fail
