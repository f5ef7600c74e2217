#!/usr/bin/env bash
# A private Firebird server on loopback for tests that need real passwords,
# of Firebird 3 (this machine's packages) or Firebird 4 (Debian 13's, in the
# root of scripts/fb4-root.sh, which is made first when missing).
#
#   fbserver.sh start <root> <sysdba-password> <planer-password>
#       Builds a server root in <root> (own firebird.conf, databases.conf,
#       security database with users SYSDBA and PLANER, lock and temp
#       folders), starts the server on a free port and waits until a real
#       log-in succeeds. Prints the port; <root>/port and <root>/pid hold the
#       port and the server's process id, <root>/version its version (3|4).
#   fbserver.sh stop <root>
#       Stops the server started in <root> (SIGTERM, then SIGKILL after 5 s).
#
#   TRELVEX_FB_VERSION   3 (default) or 4
#   TRELVEX_FB_SHARE     Firebird 4: the folders, besides <root>, that the
#                        server sees at their own paths (':' between them;
#                        default: the temporary folder, ${TMPDIR:-/tmp}).
#                        Its databases must lie in them.
#
# Firebird 4 runs chrooted in its Debian 13 root, which resolves every path
# inside it: the shared folders are bind-mounted there at the same paths, in
# a mount namespace of the server's own (unshare), so that host and server
# agree on every database path and the mounts end with the server, however
# it ends. Its configuration is Firebird 4's default (Srp256, wire
# encryption required, its new data types) but for port, address and
# security database.
set -euo pipefail

die() { echo "fbserver: $*" >&2; exit 1; }

version=${TRELVEX_FB_VERSION:-3}
case $version in
  3 | 4) ;;
  *) die "TRELVEX_FB_VERSION is 3 or 4, not \"$version\"" ;;
esac

# Firebird 3: FB_LIB, the installed server files (plugins, messages,
# character sets), by default where this machine's firebird3.0-server-core
# put them; FB_SERVER, the server program.
if [ "$version" = 3 ]; then
  if [ -z "${FB_LIB:-}" ]; then
    FB_LIB=$(dpkg -L firebird3.0-server-core 2>/dev/null | grep -m1 '/firebird/3\.0$' || true)
  fi
  FB_SERVER=${FB_SERVER:-/usr/sbin/firebird}
fi
# Firebird 4: the server files and programs, as paths inside its root (the
# programs themselves: Debian's wrappers in /usr/sbin and /usr/bin set
# FIREBIRD and so ignore a private root).
FB4_LIB=/usr/lib/x86_64-linux-gnu/firebird/4.0
FB4_BIN=/usr/lib/firebird/4.0/bin

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
  local p i
  for i in $(seq 1 200); do
    p=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    if ! port_in_use "$p"; then echo "$p"; return 0; fi
  done
  die "no free port found"
}

# Firebird 3: the root's files from this machine's packages, the security
# database made embedded by this machine's isql.
prepare3() {
  local root=$1 port=$2 syspw=$3 planerpw=$4
  [ -x "$FB_SERVER" ] || die "server binary $FB_SERVER missing (package firebird3.0-server)"
  [ -d "$FB_LIB" ] || die "server files missing (package firebird3.0-server-core), or set FB_LIB"
  # The installed files, linked; configuration and character sets of our own.
  local f name
  for f in "$FB_LIB"/*; do
    name=$(basename "$f")
    case "$name" in firebird.conf|databases.conf|intl) continue ;; esac
    ln -sfn "$f" "$root/$name"
  done
  # A link here leaves WIN1250 "not installed": it must be a real copy.
  cp -f "$FB_LIB/intl/libfbintl.so" "$FB_LIB/intl/fbintl.conf" "$root/intl/"
  cat >"$root/firebird.conf" <<EOF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $root/security3.fdb
AuthServer = Srp
AuthClient = Srp, Legacy_Auth
UserManager = Srp
WireCrypt = Enabled
ServerMode = Super
EOF
  echo "security.db = $root/security3.fdb" >"$root/databases.conf"
  security_database "$root/security3.fdb" "$syspw" "$planerpw" \
    env FIREBIRD="$root" FIREBIRD_LOCK="$root/lock" FIREBIRD_TMP="$root/tmp" isql-fb -q -b
}

start3() {
  local root=$1
  FIREBIRD=$root FIREBIRD_LOCK=$root/lock FIREBIRD_TMP=$root/tmp "$FB_SERVER" </dev/null >"$root/server.log" 2>&1 &
  echo $! >"$root/pid"
}

# The folders the Firebird 4 server sees: the shared ones, and the server's
# root unless one of them holds it.
shared_folders() {
  local root=$1 share=${TRELVEX_FB_SHARE:-${TMPDIR:-/tmp}} d list='' inside=0
  local IFS=:
  for d in $share; do
    [ -n "$d" ] && [ -d "$d" ] || continue
    d=$(cd "$d" && pwd -P)
    list+=${list:+:}$d
    [[ $root == "$d" || $root == "$d"/* ]] && inside=1
  done
  [ "$inside" = 1 ] || list+=${list:+:}$root
  printf '%s' "$list"
}

# in_root4 ROOT COMMAND...: runs COMMAND chrooted in the Firebird 4 root, in
# a mount namespace of its own that holds /proc, /dev and the shared folders
# at their own paths. Nothing stays mounted once it ends. It takes the
# place of the (sub)shell that calls it, so that the command keeps its id.
in_root4() {
  local root=$1
  shift
  exec unshare --mount --propagation private bash -c '
    set -e
    chroot=$1 share=$2
    shift 2
    mount -t proc proc "$chroot/proc"
    mount --rbind /dev "$chroot/dev"
    IFS=:
    for d in $share; do
      mkdir -p "$chroot$d"
      mount --bind "$d" "$chroot$d"
    done
    exec chroot "$chroot" "$@"' in_root4 "$fb4_root" "$(shared_folders "$root")" "$@"
}

# Firebird 4: the root's files from Debian 13's packages in its root, the
# security database made embedded by the root's own isql (with the on-disk
# structure of Firebird 4, which this machine's engine cannot write).
prepare4() {
  local root=$1 port=$2 syspw=$3 planerpw=$4
  fb4_root=$(bash "$(dirname "$0")/fb4-root.sh") || die "the Firebird 4 root could not be made (scripts/fb4-root.sh)"
  local lib=$fb4_root$FB4_LIB f name conf
  [ -x "$fb4_root$FB4_BIN/firebird" ] || die "no Firebird 4 server in $fb4_root (scripts/fb4-root.sh)"
  # Links that resolve inside the root. Plugins and character sets are real
  # files: Firebird 4 refuses a plugin loaded through a linked folder, and
  # WIN1250 needs a real copy of the character sets.
  for f in "$lib"/*; do
    name=$(basename "$f")
    case "$name" in firebird.conf|databases.conf|intl|plugins|security4.fdb) continue ;; esac
    ln -sfn "$FB4_LIB/$name" "$root/$name"
  done
  mkdir -p "$root/plugins"
  cp -al "$lib/plugins/." "$root/plugins/" 2>/dev/null || cp -a "$lib/plugins/." "$root/plugins/"
  cp -f "$lib/intl/libfbintl.so" "$root/intl/"
  conf=$(readlink "$lib/intl/fbintl.conf" || true)  # a link into the root's /etc
  cp -f "$fb4_root${conf:-$FB4_LIB/intl/fbintl.conf}" "$root/intl/fbintl.conf"
  cat >"$root/firebird.conf" <<EOF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $root/security4.fdb
EOF
  echo "security.db = $root/security4.fdb" >"$root/databases.conf"
  security_database "$root/security4.fdb" "$syspw" "$planerpw" \
    in_root4 "$root" env FIREBIRD="$root" FIREBIRD_LOCK="$root/lock" FIREBIRD_TMP="$root/tmp" "$FB4_BIN/isql-fb" -q -b
}

start4() {
  local root=$1
  in_root4 "$root" env FIREBIRD="$root" FIREBIRD_LOCK="$root/lock" FIREBIRD_TMP="$root/tmp" \
    "$FB4_BIN/firebird" </dev/null >"$root/server.log" 2>&1 &
  echo $! >"$root/pid"
}

# security_database FILE SYSDBA-PASSWORD PLANER-PASSWORD ISQL...: the
# security database with its users, made embedded before the server starts.
security_database() {
  local file=$1 syspw=$2 planerpw=$3 log
  shift 3
  log=$(dirname "$file")/setup.log
  rm -f "$file"
  ("$@") >"$log" 2>&1 <<EOF || die "creating the security database failed: $(cat "$log")"
CREATE DATABASE '$file' USER 'SYSDBA';
CREATE USER SYSDBA PASSWORD '$syspw' USING PLUGIN Srp;
CREATE USER PLANER PASSWORD '$planerpw' USING PLUGIN Srp;
COMMIT;
EOF
}

start() {
  local root=$1 syspw=$2 planerpw=$3
  mkdir -p "$root"
  root=$(cd "$root" && pwd -P)
  mkdir -p "$root/lock" "$root/tmp" "$root/intl"
  local port pid
  port=$(free_port)
  "prepare$version" "$root" "$port" "$syspw" "$planerpw"
  "start$version" "$root"
  pid=$(cat "$root/pid")
  echo "$port" >"$root/port"
  echo "$version" >"$root/version"

  # Ready when a real log-in to this server (and not another one on the port)
  # answers with our root folder.
  local i out=''
  for i in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || die "server exited: $(cat "$root/server.log")"
    if out=$(fbsvcmgr "127.0.0.1/$port:service_mgr" -user SYSDBA -password "$syspw" -info_get_env 2>&1) &&
       grep -qF "$root" <<<"$out"; then
      echo "$port"
      return 0
    fi
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true
  die "server on port $port not ready: $out"
}

# Running and not a zombie (nobody may reap the detached server).
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "${state:0:1}" != "Z" ]
}

stop() {
  local root=$1 pid i
  [ -f "$root/pid" ] || return 0
  pid=$(cat "$root/pid")
  # SIGTERM normally ends it in 1 to 2 s; on a busy machine it can linger, and
  # a test server's databases are throwaway, so SIGKILL follows after 5 s.
  if kill -TERM "$pid" 2>/dev/null; then
    for i in $(seq 1 50); do
      alive "$pid" || break
      sleep 0.1
    done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$root/pid"
}

case "${1:-}" in
  start) [ $# -eq 4 ] || die "usage: $0 start <root> <sysdba-password> <planer-password>"; start "$2" "$3" "$4" ;;
  stop) [ $# -eq 2 ] || die "usage: $0 stop <root>"; stop "$2" ;;
  *) die "usage: $0 start|stop <root> ..." ;;
esac
