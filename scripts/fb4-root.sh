#!/usr/bin/env bash
# A Debian 13 root with Firebird 4.0 (Debian's firebird4.0-server and
# firebird4.0-utils) for the tests' Firebird 4 server. Debian 12 has no
# Firebird 4, and Debian 13's binaries need Debian 13's C library, so they
# run chrooted in this root (scripts/fbserver.sh with TRELVEX_FB_VERSION=4).
#
#   scripts/fb4-root.sh            makes the root when it is missing (about 3
#                                  minutes, as root) and prints its path
#   scripts/fb4-root.sh --path     prints the path, makes nothing
#   scripts/fb4-root.sh --check    exits 0 when the root is complete
#   scripts/fb4-root.sh --remove   removes the root
#
#   TRELVEX_FB4_ROOT       where the root is kept; default
#                          /var/cache/trelvex/fb4-root: outside the checkout,
#                          so that every checkout and every run on one
#                          machine shares the one made first
#   TRELVEX_DEBIAN_MIRROR  the Debian mirror; default: the one of this
#                          machine's apt sources
#
# The root is made in a folder beside its place and renamed into place once
# complete, so a root that is there is whole. A lock (<root>.lock) makes a
# second caller wait for the first and then use its root. Nothing stays
# mounted: the mounts the package installation needs (/proc, /dev) are made
# in a mount namespace of their own (unshare) and vanish with it, so the
# root can be removed like any folder.
set -euo pipefail
cd "$(dirname "$0")/.."

root=${TRELVEX_FB4_ROOT:-/var/cache/trelvex/fb4-root}
# Raised when the recipe below changes, so that an older root is made again.
recipe=1
marker=.trelvex-fb4-root
fb_bin=/usr/lib/firebird/4.0/bin

die() { echo "fb4-root: $*" >&2; exit 1; }

ready() { [ "$(cat "$1/$marker" 2>/dev/null | head -n 1)" = "recipe $recipe" ] && [ -x "$1$fb_bin/firebird" ]; }

# The mirror of this machine's Debian sources (deb822 or one-line format).
mirror() {
  local m=${TRELVEX_DEBIAN_MIRROR:-}
  if [ -z "$m" ]; then
    m=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '/^URIs:/ && $2 !~ /security/ { print $2; exit }')
  fi
  if [ -z "$m" ]; then
    m=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk '$1 == "deb" && $2 !~ /security/ { print $2; exit }')
  fi
  printf '%s' "${m:-http://deb.debian.org/debian}"
}

# Runs in a mount namespace of its own: debootstrap, then the packages its
# resolver leaves out (it misses some library dependencies and ends with an
# error), completed by apt-get in the root.
build_in_namespace() {
  local work=$1 mirror=$2 log=$3
  debootstrap --variant=minbase --include=firebird4.0-server,firebird4.0-utils \
    trixie "$work" "$mirror" >>"$log" 2>&1 || echo "(debootstrap ended with an error; apt-get completes it)" >>"$log"
  [ -x "$work/usr/bin/apt-get" ] || { echo "debootstrap left no base system" >>"$log"; return 1; }
  echo "deb $mirror trixie main" >"$work/etc/apt/sources.list"
  cp -f /etc/resolv.conf "$work/etc/resolv.conf"
  # Without it the server cannot resolve "localhost" ("INET server startup error").
  cp -f /etc/hosts "$work/etc/hosts"
  # No service is started by a package's installation.
  printf '#!/bin/sh\nexit 101\n' >"$work/usr/sbin/policy-rc.d"
  chmod +x "$work/usr/sbin/policy-rc.d"
  mountpoint -q "$work/proc" || mount -t proc proc "$work/proc"
  mountpoint -q "$work/dev" || mount --bind /dev "$work/dev"
  local apt=(chroot "$work" env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get -y -q)
  "${apt[@]}" update >>"$log" 2>&1
  "${apt[@]}" -f install >>"$log" 2>&1
  "${apt[@]}" install --no-install-recommends firebird4.0-server firebird4.0-utils >>"$log" 2>&1
  "${apt[@]}" clean >>"$log" 2>&1
  chroot "$work" "$fb_bin/isql-fb" -z </dev/null >>"$log" 2>&1 || true
  local version
  version=$(chroot "$work" dpkg-query -W -f='${Version}' firebird4.0-server)
  printf 'recipe %s\nfirebird4.0-server %s\n' "$recipe" "$version" >"$work/$marker"
}

make_root() {
  local parent work log
  parent=$(dirname "$root")
  mkdir -p "$parent"
  exec 9>"$root.lock"
  flock -w 1800 9 || die "waited 30 minutes for the lock $root.lock"
  ready "$root" && return 0
  [ "$(id -u)" = 0 ] || die "making the root needs root (debootstrap, chroot)"
  command -v debootstrap >/dev/null || die "debootstrap is missing (scripts/install-deps.sh installs it)"
  # What an interrupted run left.
  rm -rf --one-file-system "$root" "$root".building.*
  work=$root.building.$$
  log=$root.log
  mkdir -p "$work"
  : >"$log"
  echo "fb4-root: making $root (Debian 13 with firebird4.0-server; log $log)" >&2
  if ! unshare --mount --propagation private bash "$0" --build-in-namespace "$work" "$(mirror)" "$log"; then
    tail -n 30 "$log" >&2
    rm -rf --one-file-system "$work"
    die "making the root failed (log $log)"
  fi
  mv "$work" "$root"
  ready "$root" || die "the root in $root is incomplete (log $log)"
  echo "fb4-root: $(sed -n 2p "$root/$marker") in $root" >&2
}

case "${1:-}" in
  "") ready "$root" || make_root; echo "$root" ;;
  --path) echo "$root" ;;
  --check) ready "$root" ;;
  --remove)
    mkdir -p "$(dirname "$root")"
    exec 9>"$root.lock"
    flock -w 1800 9 || die "waited 30 minutes for the lock $root.lock"
    rm -rf --one-file-system "$root" "$root".building.*
    ;;
  --build-in-namespace) shift; build_in_namespace "$@" ;;
  *) die "usage: scripts/fb4-root.sh [--path | --check | --remove]" ;;
esac
