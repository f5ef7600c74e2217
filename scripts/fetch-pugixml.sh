#!/usr/bin/env bash
# Fetches pugixml's source from Debian's source package into build-deps/ (not
# committed) for the Windows build of the ERP stand-in's test COM server:
# Debian ships pugixml only as a Linux library. Adds a deb-src entry for
# bookworm main when the machine has none (run as root). Prints the folder
# that holds pugixml.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."

dest=build-deps/pugixml
if [ ! -f "$dest/src/pugixml.cpp" ]; then
  if ! grep -rqsE '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qsE '^deb-src ' /etc/apt/sources.list; then
    cat > /etc/apt/sources.list.d/trelvex-deb-src.sources <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    apt-get update -qq
  fi
  command -v dpkg-source >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq dpkg-dev >/dev/null
  rm -rf build-deps/pugixml-src
  mkdir -p build-deps/pugixml-src
  (cd build-deps/pugixml-src && apt-get source -qq pugixml >/dev/null 2>&1) ||
    { echo "fetch-pugixml: apt-get source pugixml failed" >&2; exit 1; }
  unpacked=$(find build-deps/pugixml-src -mindepth 1 -maxdepth 1 -type d -name 'pugixml-*' | head -n 1)
  [ -n "$unpacked" ] && [ -f "$unpacked/src/pugixml.cpp" ] ||
    { echo "fetch-pugixml: no src/pugixml.cpp in the source package" >&2; exit 1; }
  rm -rf "$dest"
  ln -s "$(basename "$(dirname "$unpacked")")/$(basename "$unpacked")" "$dest"
fi
echo "$(pwd)/$dest/src"
