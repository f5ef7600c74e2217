#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Only what is
# missing is installed, and the package lists are refreshed only then; a
# machine that has everything is left untouched (and needs no root).
# Installing needs root (or sudo).
#
#   TRELVEX_NO_WINDOWS=1   skip the packages of the Windows build and its
#                          tests under Wine (mingw-w64, Wine, the 32-bit
#                          Firebird client and the winelib tools)
set -euo pipefail

# The Linux build, its tests, the embedded demo database and the private
# test server; fuse3 and libfuse3-dev for the power-cut file system
# (tests/powercut); debootstrap makes the Debian 13 root of the Firebird 4
# test server (scripts/fb4-root.sh); the benchmark's peak sizes (time) and
# instruction counts (valgrind).
PKGS=(cmake g++ make pkg-config libgtest-dev googletest
      firebird3.0-server-core firebird3.0-server firebird3.0-utils firebird-dev libfbclient2
      nlohmann-json3-dev libpugixml-dev xz-utils fuse3 libfuse3-dev debootstrap time valgrind)
# The 32-bit Windows build, Wine on a virtual display, and the test-only
# fbclient.dll for Wine (a winelib DLL built with winegcc -m32 that forwards
# to the 32-bit Linux client libfbclient.so.2). locales: the sources of the
# Polish locale that the Wine runs under the code page 1250 compile for
# themselves (localedef).
WIN_PKGS=(g++-mingw-w64-i686 mingw-w64-i686-dev binutils-mingw-w64-i686 wine wine32:i386 xvfb xauth zip dpkg-dev
          libfbclient2:i386 wine32-tools:i386 libwine-dev:i386 gcc-multilib locales)

want=("${PKGS[@]}")
if [ "${TRELVEX_NO_WINDOWS:-0}" != "1" ]; then want+=("${WIN_PKGS[@]}"); fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# pugixml's source for the Windows build of the ERP stand-in's test COM server
# (Debian ships pugixml only as a Linux library).
fetch_pugixml() {
  if [ "${TRELVEX_NO_WINDOWS:-0}" != "1" ]; then bash "$(dirname "$0")/fetch-pugixml.sh" >/dev/null; fi
}
if [ ${#missing[@]} -eq 0 ]; then
  fetch_pugixml
  exit 0
fi

as_root=()
if [ "$(id -u)" != "0" ]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root to install ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
  dpkg --print-foreign-architectures | grep -qx i386 || "${as_root[@]}" dpkg --add-architecture i386
fi
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fetch_pugixml
