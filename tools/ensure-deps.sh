#!/bin/sh
# Installs, with apt-get, whatever the build needs and this Debian machine lacks,
# and the further packages named as arguments (make fuzz names clang's).
set -eu
packages="make cmake ninja-build g++ pkg-config
  g++-mingw-w64-x86-64-win32 g++-mingw-w64-i686-win32 binutils-mingw-w64 mingw-w64-tools
  googletest libgtest-dev libgmock-dev nlohmann-json3-dev python3
  xenstore-utils python3-pyxs $*"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq --no-install-recommends $missing
