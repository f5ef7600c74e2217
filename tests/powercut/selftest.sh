#!/usr/bin/env bash
# The power-cut file system keeps what was synced and loses the rest:
# overwrites, appends and truncations undone, fsync'd and O_DSYNC data kept,
# new names kept only once their folder was synced; flock works on it and
# programs run from it. Exits 77 (skipped) without root, /dev/fuse or
# fusermount3.
#
#   tests/powercut/selftest.sh <powercutfs program>
set -uo pipefail
fs=${1:?usage: selftest.sh <powercutfs>}

if [ "$(id -u)" != 0 ] || [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
  echo "powercut selftest: skipped (needs root, /dev/fuse and fusermount3)"
  exit 77
fi

work=$(mktemp -d /tmp/powercut-selftest.XXXXXX)
back=$work/back
mnt=$work/mnt
mkdir -p "$back" "$mnt"
pid=
cleanup() {
  if mountpoint -q "$mnt"; then fusermount3 -u "$mnt" || umount -l "$mnt"; fi
  [ -z "$pid" ] || wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mount_fs() {
  "$fs" "$back" "$mnt" -f 2>"$work/fs.err" &
  pid=$!
  for _ in $(seq 100); do
    mountpoint -q "$mnt" && return 0
    sleep 0.05
  done
  echo "powercut selftest: not mounted"; cat "$work/fs.err"; exit 1
}
unmount_fs() {
  fusermount3 -u "$mnt"
  wait "$pid"
  pid=
}

failures=0
expect() {  # expect <what> <expected> <actual>
  if [ "$2" == "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}

# What the backing folder holds at mount time counts as durable.
printf 'durable text' > "$back/overwritten"
printf 'short' > "$back/appended"
printf 'long enough to be cut short' > "$back/truncated"
printf 'old' > "$back/synced"
mkdir "$back/dir"
cp /bin/true "$back/program"

mount_fs
# Unsynced changes of files that existed.
printf 'XXXX' | dd of="$mnt/overwritten" bs=1 seek=2 conv=notrunc status=none
printf ' and more' >> "$mnt/appended"
truncate -s 4 "$mnt/truncated"
# Synced: by fsync, and by O_DSYNC writes.
printf 'new and synced' | dd of="$mnt/synced" conv=fsync status=none
printf 'dsync' | dd of="$mnt/dir/dsync" oflag=dsync status=none
sync "$mnt/dir"
# New names: one whose folder is synced, one whose is not, a new folder with
# a file, and a new file renamed.
printf 'a' > "$mnt/dir/named"
sync "$mnt/dir/named" "$mnt/dir"
printf 'b' > "$mnt/unnamed"
sync "$mnt/unnamed"
mkdir -p "$mnt/newdir/sub"
printf 'c' > "$mnt/newdir/sub/file"
printf 'd' > "$mnt/moved.tmp"
mv "$mnt/moved.tmp" "$mnt/moved"

expect "writes pass through" "duXXXXe text" "$(cat "$mnt/overwritten")"
expect "appends pass through" "short and more" "$(cat "$mnt/appended")"
# flock is enforced between processes on the mount.
exec 9>"$mnt/dir/lockfile"
flock -n 9
expect "a second flock is refused" "refused" "$(flock -n "$mnt/dir/lockfile" true && echo taken || echo refused)"
exec 9>&-
expect "a program runs from the mount" "ran" "$("$mnt/program" && echo ran)"
# Five files written since their last sync, six new names (the lock
# file too).
expect "what a cut would undo" "files 5 names 6" \
  "$(sed -E 's/^(files [0-9]+) .*(names [0-9]+)$/\1 \2/' "$mnt/.powercut")"

echo cut > "$mnt/.powercut"
# Read again at once: the kernel keeps no stale pages (direct_io).
expect "a read right after the cut sees it" "durable text/short" "$(cat "$mnt/overwritten")/$(cat "$mnt/appended")"
unmount_fs
mount_fs
expect "an overwrite is undone" "durable text" "$(cat "$mnt/overwritten")"
expect "an append is undone" "short" "$(cat "$mnt/appended")"
expect "a truncation is undone" "long enough to be cut short" "$(cat "$mnt/truncated")"
expect "fsync'd data stays" "new and synced" "$(cat "$mnt/synced")"
expect "O_DSYNC data stays" "dsync" "$(cat "$mnt/dir/dsync")"
expect "a name whose folder was synced stays" "a" "$(cat "$mnt/dir/named")"
expect "a name whose folder was not synced goes" "gone" "$([ -e "$mnt/unnamed" ] && echo there || echo gone)"
expect "a new folder goes with its files" "gone" "$([ -e "$mnt/newdir" ] && echo there || echo gone)"
expect "a new file renamed goes" "gone" "$([ -e "$mnt/moved" ] || [ -e "$mnt/moved.tmp" ] && echo there || echo gone)"
expect "nothing left to undo" "files 0 writes 0 bytes 0 names 0" "$(head -c 200 "$mnt/.powercut" | tr -d '\n')"
unmount_fs

echo "$(( 17 - failures )) passed, $failures failed"
[ "$failures" -eq 0 ]
