#!/usr/bin/env bash
# Installs what is missing (scripts/install-deps.sh, as root) and builds
# build/ (scripts/build.sh). Safe to run again. TRELVEX_NO_WINDOWS=1 skips
# the packages of the Windows build; BUILD_TYPE sets the build type.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
