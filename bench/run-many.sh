#!/usr/bin/env bash
# The cost per entry, on a pak2 package of very many tiny entries, against LC_ALL=C sort of the
# entries' names in the same run (the machines are shared, so only ratios are comparable).
#
#   bench/run-many.sh [ENTRIES]      default 2000000; KVPAK_BUILD=build folder (default build/release)
#
# Made in /dev/shm where it exists (about 3 GB for 2 million entries), removed at the end, unless
# KVPAK_MANY_DIR names a folder to make it in and keep: a later run with the same folder measures
# the files made there (to compare two builds on the same files, or to profile one command).
# Each line: best seconds of RUNS runs (default 3), peak memory, the ratio to sort, and the goal
# as a ratio to sort (the goals were set in seconds for a machine where the sort takes 0.9 s).
# KVPAK_MANY_ONLY=REGEX measures only the lines whose names match it (grep -E), and the sort
# and tar lines they are judged against: KVPAK_MANY_ONLY='list|diff' for two commands.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
entries=${1:-2000000}
build=${KVPAK_BUILD:-$root/build/release}
kvpak=$build/cli/kvpak
kvpack=$build/kvpack
for program in "$kvpak" "$kvpack" "$build/libkvpak_c.so" /usr/bin/time; do
  [[ -e "$program" ]] || { echo "missing $program (build the release preset first)" >&2; exit 1; }
done
for c in python3 cc; do command -v $c >/dev/null || { echo "$c is needed" >&2; exit 1; }; done

base=/dev/shm
[[ -d $base && -w $base ]] || base=${TMPDIR:-/tmp}
keep=${KVPAK_MANY_DIR:-}
if [[ -n $keep ]]; then
  mkdir -p "$keep" && work=$(cd "$keep" && pwd) || exit 1
else
  work=$(mktemp -d "$base/kvpak-many.XXXXXX")
fi
# What one run makes (timings, the C API program, the extracted files, the mount point) is its
# own, so that runs sharing the made files never meet.
run=$(mktemp -d "$base/kvpak-many-run.XXXXXX") || exit 1
cleanup() {
  fusermount3 -u "$run/mnt" 2>/dev/null
  rm -rf "$run"
  [[ -n $keep ]] || rm -rf "$work"
}
trap cleanup EXIT

if [[ -e $work/made ]]; then
  echo "measuring the files made before in $work"
else
echo "making $entries files below $work/tree, and a tree 2000 folders deep"
rm -rf "$work/tree" "$work/deep"
python3 - "$work" "$entries" <<'EOF'
import os, sys
work, n = sys.argv[1], int(sys.argv[2])
per = 1000
for i in range(0, n, per):
    d = os.path.join(work, "tree", "d%05d" % (i // per))
    os.makedirs(d)
    for j in range(i, min(n, i + per)):
        with open(os.path.join(d, "f%07d.txt" % j), "w") as f:
            f.write("entry %d of the many-entries bench\n" % j)
# Deeper than PATH_MAX: made one folder at a time beneath the one before.
os.mkdir(os.path.join(work, "deep"))
fd = os.open(os.path.join(work, "deep"), os.O_RDONLY | os.O_DIRECTORY)
for i in range(2000):
    os.mkdir("folder", dir_fd=fd)
    inner = os.open("folder", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = inner
with open(os.open("bottom.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
    f.write("the bottom\n")
EOF
(cd "$work/tree" && find . -type f | sed 's|^\./||' >"$work/names.txt" && tar -cf "$work/tree.tar" .)
"$kvpack" "$work/tree" "$work/pkg.dat" || { echo "kvpack failed" >&2; exit 1; }
cp "$work/pkg.dat" "$work/copy.dat"
touch "$work/made"
fi
last_name=$(tail -n 1 "$work/names.txt")

# The C API's open and close, timed in a C program of its own: a Python process spends about
# as long importing ctypes as the library spends opening millions of entries.
cat >"$run/open.c" <<'EOF'
#include <stdio.h>
#include "kvpak/kvpak_c.h"
int main(int argc, char** argv) {
  kvpak_error error = KVPAK_OK;
  kvpak_package* package = argc == 2 ? kvpak_open(argv[1], &error) : NULL;
  if (!package) { fprintf(stderr, "kvpak_open failed: %d\n", (int)error); return 1; }
  kvpak_close(package);
  return 0;
}
EOF
cc -O2 -I"$root/include" "$run/open.c" "$build/libkvpak_c.so" -Wl,-rpath,"$build" -o "$run/open" ||
  { echo "building the C API program failed (cc: Debian's gcc)" >&2; exit 1; }

runs=${RUNS:-3}
best=
best_mib=
# run_best COMMAND...: the best wall time of `runs` runs, and the peak memory of that run
run_best() {
  local i out s kib
  best=
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -o "$run/time" -f '%e %M' "$@" >/dev/null 2>&1
    out=$(tail -n 1 "$run/time")
    s=${out% *}; kib=${out#* }
    if [[ -z $best ]] || awk "BEGIN{exit !($s < $best)}"; then best=$s; best_mib=$((kib / 1024)); fi
  done
}
# wanted NAME: whether KVPAK_MANY_ONLY (when set) picks the line of that name
wanted() { [[ -z ${KVPAK_MANY_ONLY:-} ]] || grep -Eq -- "$KVPAK_MANY_ONLY" <<<"$1"; }
# measure NAME GOAL COMMAND...
measure() {
  local name=$1 goal=$2; shift 2
  wanted "$name" || return 0
  run_best "$@"
  printf '%-36s %7.2f s %6d MiB %7.2fx sort   goal %s\n' "$name" "$best" "$best_mib" \
    "$(awk "BEGIN{print $best / ($sort_s > 0 ? $sort_s : 0.01)}")" "$goal"
}
# mount_up MOUNTPOINT ITEMS...: kvpak mount returns once the mount is up
mount_up() {
  local mountpoint=$1; shift
  mkdir -p "$mountpoint" && "$kvpak" mount -q "$@" "$mountpoint" && fusermount3 -u "$mountpoint"
}
extract_into_empty() { rm -rf "$run/out" && mkdir "$run/out" && "$@"; }
# /usr/bin/time runs programs, not functions: these two run in a shell of their own.
export -f mount_up extract_into_empty
export kvpak work run

echo
echo "== $entries entries, a package of $(du -h "$work/pkg.dat" | cut -f1)"
run_best env LC_ALL=C sort "$work/names.txt"
sort_s=$best
printf '%-36s %7.2f s %6d MiB\n' "LC_ALL=C sort of the names" "$best" "$best_mib"
measure "kvpak list -q" "2.2x" "$kvpak" list -q "$work/pkg.dat"
measure "kvpak info" "3.3x" "$kvpak" info "$work/pkg.dat"
measure "kvpak verify -q" "3.3x" "$kvpak" verify -q "$work/pkg.dat"
measure "kvpak cat of one entry" "1.1x" "$kvpak" cat "$work/pkg.dat" "$last_name"
measure "C API open and close" "1.1x, 250 MiB" "$run/open" "$work/pkg.dat"
measure "kvpak diff PKG COPY" "4.4x" "$kvpak" diff "$work/pkg.dat" "$work/copy.dat"
if [[ -e /dev/fuse ]] && command -v fusermount3 >/dev/null; then
  measure "kvpak mount, until it is up" "3.3x" bash -c 'mount_up "$@"' - "$run/mnt" "$work/pkg.dat"
  measure "kvpak mount of a 2000-deep folder" "3.3x" bash -c 'mount_up "$@"' - "$run/mnt" "$work/deep"
else
  echo "(no FUSE here: the mounts are not measured)"
fi
wanted "kvpak extract" || exit 0
run_best bash -c 'extract_into_empty "$@"' - tar -xf "$work/tree.tar" -C "$run/out"
tar_s=$best
printf '%-36s %7.2f s %6d MiB\n' "tar -xf of the same files" "$best" "$best_mib"
run_best bash -c 'extract_into_empty "$@"' - "$kvpak" extract -q "$work/pkg.dat" -C "$run/out"
printf '%-36s %7.2f s %6d MiB %7.2fx tar    goal 2x tar, 250 MiB\n' "kvpak extract" "$best" "$best_mib" \
  "$(awk "BEGIN{print $best / ($tar_s > 0 ? $tar_s : 0.01)}")"
