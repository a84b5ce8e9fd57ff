#!/bin/sh
# kvpak mount end to end, through the kernel: a base package and a patch package of a real tree
# (this project's own sources) mounted as one folder. Compares it with the merged folder made by
# hand, counts its files and folders, reads at random offsets, reads a damaged entry (EIO, and
# the mount goes on), refuses a non-empty mount point, and ends cleanly, with `fusermount3 -u`
# and with Ctrl-C in the foreground. Whatever happens, nothing stays mounted.
#
#   kvpak_mount_test.sh KVPAK SOURCE_TREE [sanitized]   exit 0 passed, 1 failed, 77 skipped (and why)
set -u
kvpak=$1
tree=$2
sanitized=${3:-}

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; status=1; }

[ -e /dev/fuse ] || skip "no /dev/fuse on this machine"
command -v fusermount3 >/dev/null || skip "no fusermount3 (Debian package fuse3)"
if "$kvpak" mount /nonexistent.dat /nonexistent 2>&1 | grep -q "not available"; then skip "this kvpak was built without FUSE 3"; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kvpak-mount-test.XXXXXX")
mounts=""
cleanup() {
  for m in $mounts; do
    if grep -qs " $m " /proc/mounts; then fusermount3 -u "$m" 2>/dev/null || fusermount3 -uz "$m" 2>/dev/null; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
status=0

mounted() { grep -qs " $1 fuse" /proc/mounts; }
wait_until() {  # wait_until mounted|unmounted MOUNTPOINT
  i=0
  while [ $i -lt 100 ]; do
    if [ "$1" = mounted ]; then mounted "$2" && return 0; else mounted "$2" || return 0; fi
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

# --- The trees: base, patch, and what mounting the patch over the base must show -----------
mkdir -p "$work/base" "$work/patch"
for d in cli package platform tests/support; do
  mkdir -p "$work/base/$d"
  cp -R "$tree/$d/." "$work/base/$d/"
done
head -c 3000000 /dev/urandom >"$work/base/big.bin"
: >"$work/base/empty.txt"
mkdir -p "$work/base/docs/ünïcødé"
printf 'old readme\n' >"$work/base/docs/Readme.txt"
printf 'grüße\n' >"$work/base/docs/ünïcødé/日本語.txt"
# The patch replaces files, adds new ones and folders, and spells one name in other letter case.
mkdir -p "$work/patch/cli" "$work/patch/new/deeper" "$work/patch/docs"
printf 'patched main\n' >"$work/patch/cli/main.cpp"
head -c 1500000 /dev/urandom >"$work/patch/new/deeper/stored.bin"
printf 'a new readme\n' >"$work/patch/docs/README.TXT"
printf 'new\n' >"$work/patch/new/file.txt"

cp -R "$work/base" "$work/expected"
rm "$work/expected/docs/Readme.txt"
cp -R "$work/patch/." "$work/expected/"

# The base compressed (sizes learnt by restoring), the patch stored (read in place).
"$kvpak" pack "$work/base" -o "$work/base.dat" --format pak2 -q || fail "packing the base"
"$kvpak" pack "$work/patch" -o "$work/patch.dat" --format pak0 -q || fail "packing the patch"

# --- Mounted in the background, unmounted with fusermount3 -u -------------------------------
mkdir "$work/mnt"
mounts="$work/mnt"
if "$kvpak" mount "$work/base.dat" "$work/patch.dat" "$work/mnt"; then
  wait_until mounted "$work/mnt" || fail "the mount did not appear"

  diff -r "$work/expected" "$work/mnt" >"$work/diff.txt" 2>&1 || { fail "diff -r expected mount:"; head -20 "$work/diff.txt"; }
  want=$(cd "$work/expected" && find . | wc -l)
  got=$(cd "$work/mnt" && find . | wc -l)
  [ "$want" = "$got" ] || fail "find counts $got files and folders in the mount, $want expected"
  want=$(cd "$work/expected" && find . -type f | wc -l)
  got=$(cd "$work/mnt" && find . -type f | wc -l)
  [ "$want" = "$got" ] || fail "find counts $got files in the mount, $want expected"
  [ "$(stat -c %s "$work/mnt/big.bin")" = 3000000 ] || fail "the size of a compressed entry"

  # Random offsets and lengths, in a compressed entry and in a stored one.
  for f in big.bin new/deeper/stored.bin; do
    size=$(stat -c %s "$work/expected/$f")
    n=0
    while [ $n -lt 25 ]; do
      off=$(shuf -i 0-$((size - 1)) -n 1)
      len=$(shuf -i 1-70000 -n 1)
      a=$(dd if="$work/expected/$f" iflag=skip_bytes,count_bytes skip=$off count=$len bs=65536 2>/dev/null | cksum)
      b=$(dd if="$work/mnt/$f" iflag=skip_bytes,count_bytes skip=$off count=$len bs=65536 2>/dev/null | cksum)
      [ "$a" = "$b" ] || fail "$f: $len bytes at $off differ"
      n=$((n + 1))
    done
  done
  # Read-only.
  if (echo x >"$work/mnt/new/file.txt") 2>/dev/null; then fail "a file in the mount could be written"; fi
  if mkdir "$work/mnt/made" 2>/dev/null; then fail "a folder could be made in the mount"; fi

  fusermount3 -u "$work/mnt" || fail "fusermount3 -u"
  wait_until unmounted "$work/mnt" || fail "still mounted after fusermount3 -u"
else
  fail "kvpak mount base.dat patch.dat"
fi

# --- A damaged entry: EIO, and the mount lives on ------------------------------------------
mkdir -p "$work/dmg"
seq 1 40000 >"$work/dmg/bad.txt"
printf 'fine\n' >"$work/dmg/good.txt"
"$kvpak" pack "$work/dmg" -o "$work/damaged.dat" --format pak2 -q || fail "packing the damaged tree"
offset=$("$kvpak" list "$work/damaged.dat" --long --json | python3 -c '
import json, sys
for e in json.load(sys.stdin)["entries"]:
    if e["name"] == "bad.txt": print(e["offset"] + e["stored_size"] // 2)')
printf '\377\000\377\000\377\000\377\000' | dd of="$work/damaged.dat" bs=1 seek="$offset" conv=notrunc 2>/dev/null
if "$kvpak" mount "$work/damaged.dat" "$work/mnt"; then
  wait_until mounted "$work/mnt" || fail "the damaged package's mount did not appear"
  if cat "$work/mnt/bad.txt" >/dev/null 2>"$work/err.txt"; then fail "a damaged entry read without error"; fi
  grep -q "Input/output error" "$work/err.txt" || { fail "a damaged entry: not EIO"; cat "$work/err.txt"; }
  [ "$(cat "$work/mnt/good.txt")" = fine ] || fail "the mount did not live on after a damaged entry"
  ls "$work/mnt" >/dev/null || fail "listing after a damaged entry"
  fusermount3 -u "$work/mnt" || fail "fusermount3 -u after a damaged entry"
  wait_until unmounted "$work/mnt" || fail "still mounted"
else
  fail "kvpak mount damaged.dat"
fi

# --- A long listing stays whole: read in many pieces, again, and after readers that stop ----
# The kernel keeps listings it has read whole; one left half-read must not be kept as whole.
mkdir -p "$work/long/many"
python3 -c '
import sys
for i in range(3000):
    open("%s/a-name-long-enough-that-a-listing-takes-many-pieces-%05d.txt" % (sys.argv[1], i), "w").close()' "$work/long/many"
"$kvpak" pack "$work/long" -o "$work/long.dat" -q || fail "packing the long folder"
(cd "$work/long/many" && ls) >"$work/long-want.txt"
if "$kvpak" mount "$work/long.dat" "$work/mnt"; then
  wait_until mounted "$work/mnt" || fail "the long folder's mount did not appear"
  find "$work/mnt/many" -maxdepth 1 -print -quit >/dev/null
  python3 -c '
import os, sys
with os.scandir(sys.argv[1]) as listing:
    for i, _ in zip(range(1500), listing): pass' "$work/mnt/many"
  for round in 1 2 3; do
    (cd "$work/mnt/many" && ls) >"$work/long-got.txt" &
    (cd "$work/mnt/many" && ls) >"$work/long-got-too.txt"
    wait
    cmp -s "$work/long-want.txt" "$work/long-got.txt" || fail "listing $round of a long folder differs: $(wc -l <"$work/long-got.txt") names"
    cmp -s "$work/long-want.txt" "$work/long-got-too.txt" || fail "listing $round of a long folder, read at once by two, differs"
  done
  fusermount3 -u "$work/mnt" || fail "fusermount3 -u after the long folder"
  wait_until unmounted "$work/mnt" || fail "still mounted"
else
  fail "kvpak mount long.dat"
fi

# --- A non-empty mount point is refused unless asked ---------------------------------------
mkdir "$work/full"
echo keep >"$work/full/mine.txt"
mounts="$mounts $work/full"
if "$kvpak" mount "$work/patch.dat" "$work/full" 2>"$work/err.txt"; then
  fail "mounted over a non-empty folder"
else
  grep -q "not empty" "$work/err.txt" || { fail "no reason given for refusing a non-empty folder"; cat "$work/err.txt"; }
fi
if "$kvpak" mount --nonempty "$work/patch.dat" "$work/full"; then
  wait_until mounted "$work/full" || fail "--nonempty did not mount"
  [ -f "$work/full/new/file.txt" ] || fail "--nonempty: the package's files do not show"
  fusermount3 -u "$work/full"
  wait_until unmounted "$work/full" || fail "still mounted"
else
  fail "kvpak mount --nonempty"
fi
[ "$(cat "$work/full/mine.txt")" = keep ] || fail "the folder's own file after --nonempty"

# --- In the foreground, Ctrl-C unmounts and ends with status 0 ------------------------------
"$kvpak" mount -f "$work/base.dat" "$work/mnt" &
pid=$!
if wait_until mounted "$work/mnt"; then
  cmp "$work/mnt/big.bin" "$work/expected/big.bin" || fail "-f: reading big.bin"
  kill -INT $pid
  i=0
  while kill -0 $pid 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  if kill -0 $pid 2>/dev/null; then
    fail "kvpak mount -f did not end after Ctrl-C"
    kill -KILL $pid
  fi
  wait $pid
  code=$?
  [ $code = 0 ] || fail "kvpak mount -f ended with status $code after Ctrl-C"
  mounted "$work/mnt" && fail "still mounted after Ctrl-C"
else
  kill $pid 2>/dev/null
  fail "kvpak mount -f did not mount"
fi

# --- Names a folder cannot hold never hide the others ---------------------------------------
# One NUL unit, a name of 65,535 units (more than a file name can be), 'a' NUL 'b', each between
# plain names: those are listed, the others left out and, with -v, named once each.
python3 - "$work/names.dat" <<'PY'
import struct, sys
names = ["before.txt", "\0", "n" * 65535, "a\0b", "sub\\x.txt", "zz.txt"]
bodies = [n[:8].replace("\0", "0").encode() for n in names]
offset = 32 + 4 + sum(12 + 2 * len(n) for n in names)
out = bytearray(b"kv pak0".ljust(32, b"\0")) + struct.pack("<I", len(names))
for n, body in zip(names, bodies):
    out += struct.pack("<I", len(n)) + n.encode("utf-16-le") + struct.pack("<II", offset, len(body))
    offset += len(body)
for body in bodies:
    out += body
open(sys.argv[1], "wb").write(out)
PY
if "$kvpak" mount -v "$work/names.dat" "$work/mnt" 2>"$work/err.txt" >/dev/null; then
  wait_until mounted "$work/mnt" || fail "the names package's mount did not appear"
  got=$(ls -A "$work/mnt" 2>&1 | tr '\n' ' ')
  [ "$got" = "before.txt sub zz.txt " ] || fail "a listing with names a folder cannot hold: '$got'"
  [ "$(cat "$work/mnt/zz.txt")" = zz.txt ] || fail "a file listed after such names"
  [ "$(cat "$work/mnt/sub/x.txt")" = "sub\\x.tx" ] || fail "a file below such names"
  n=$(grep -c "cannot hold" "$work/err.txt")
  [ "$n" = 3 ] || { fail "-v named $n names that cannot be shown, 3 expected"; cat "$work/err.txt"; }
  fusermount3 -u "$work/mnt"
  wait_until unmounted "$work/mnt" || fail "still mounted"
else
  fail "kvpak mount names.dat"; cat "$work/err.txt"
fi

# --- --cache bounds the memory of every thread together -------------------------------------
# Entries that restore to 160 MiB each (sparse files: zeros on no disk), listed with their sizes
# (which restores them on every core) and read at once: the mount's peak stays within the cache
# and a fixed overhead.
mkdir -p "$work/zeros"
for i in 1 2 3 4 5 6; do truncate -s 160M "$work/zeros/z$i.bin"; done
"$kvpak" pack "$work/zeros" -o "$work/zeros.dat" -q || fail "packing the zeros"
rm -rf "$work/zeros"
"$kvpak" mount -f -q --cache 64M "$work/zeros.dat" "$work/mnt" &
pid=$!
if wait_until mounted "$work/mnt"; then
  ls -l "$work/mnt" >/dev/null || fail "ls -l of the zeros"
  readers=""
  for i in 1 2 3 4 5 6; do
    cksum "$work/mnt/z$i.bin" >"$work/ck$i.txt" &
    readers="$readers $!"
  done
  wait $readers
  for i in 1 2 3 4 5 6; do
    grep -q "^3497339177 167772160 " "$work/ck$i.txt" || { fail "z$i.bin read through the mount"; cat "$work/ck$i.txt"; }
  done
  peak_kib=$(awk '/^VmHWM:/ { print $2 }' /proc/$pid/status)
  echo "mount --cache 64M: peak resident memory $((peak_kib / 1024)) MiB with 6 entries of 160 MiB read at once"
  if [ -n "$sanitized" ]; then
    echo "the bound is not checked: the sanitizers' allocator keeps freed memory for a while"
  elif [ "$peak_kib" -gt $(((64 + 64) * 1024)) ]; then
    fail "the mount's peak, $((peak_kib / 1024)) MiB, passes the cache of 64 MiB and 64 MiB more"
  fi
  kill -INT $pid
  wait $pid
else
  kill $pid 2>/dev/null
  fail "kvpak mount --cache 64M did not mount"
fi

[ $status = 0 ] && echo "passed"
exit $status
