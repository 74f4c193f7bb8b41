#!/bin/sh
# check_resources.sh FILE VERSION: the program carries the icon group 101 and
# a version resource whose ProductVersion is VERSION.
set -eu
file=$1 version=$2
[ -f "$file" ] || { echo "missing: $file"; exit 1; }
fail=0
# The resource tree: type 14 (icon group) with the name 101 (0x65) below it.
i686-w64-mingw32-objdump -p "$file" | sed -n '/The .rsrc Resource Directory/,$p' |
  awk '/^0[0-9a-f]+   Entry: ID: 0x00000e/ { group = 1; next }
       /^0[0-9a-f]+   Entry:/ { group = 0 }
       group && /Entry: ID: 0x000065/ { found = 1 }
       END { exit !found }' || { echo "no icon group 101"; fail=1; }
strings -el "$file" | grep -qx ProductVersion || { echo "no ProductVersion"; fail=1; }
strings -el "$file" | grep -qx "$version" || { echo "no version $version"; fail=1; }
exit $fail
