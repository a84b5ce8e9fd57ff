#!/bin/sh
# Usage: readme_test.sh SOURCE_DIR WORK_DIR
# The README's first steps, as a new user takes them, in a clone of the repository (what is
# committed; the Debian packages the scripts want are already installed): ./pack.sh packs a
# folder; right after it, `cmake --install build/release` into a prefix (everything, and the
# component "library" alone) and `cpack -G DEB` in build/release succeed; the installed programs
# and those unpacked from the Debian package pack, list and verify. Exit status 77 (skipped)
# when SOURCE_DIR is no git repository.
set -eu
[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR WORK_DIR" >&2; exit 2; }
source_dir=$1 work=$2
if ! git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  echo "skipped: $source_dir is not a git repository to clone"
  exit 77
fi
fail() { echo "FAILED: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
git clone -q "$source_dir" "$work/clone"
cd "$work/clone"

mkdir -p "$work/photos/2023"
printf 'first\n' >"$work/photos/a.txt"
printf 'second\n' >"$work/photos/2023/b.txt"
started=$(date +%s)
./pack.sh "$work/photos" || fail "./pack.sh (its log: build/release.log)"
echo "./pack.sh built and packed in $(($(date +%s) - started)) s"
[ -s "$work/photos.dat" ] || fail "./pack.sh made no $work/photos.dat"

cmake --install build/release --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install right after ./pack.sh"; }
cmake --install build/release --prefix "$work/library" --component library >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install --component library right after ./pack.sh"; }
for f in include/kvpak/kvpak.h include/kvpak/kvpak_c.h lib/libkvpak.a lib/libkvpak_c.so lib/cmake/kvpak/kvpakConfig.cmake \
         lib/pkgconfig/kvpak.pc lib/pkgconfig/kvpak_c.pc; do
  [ -e "$work/library/$f" ] || fail "the component library lacks $f"
done
[ ! -e "$work/library/bin" ] || fail "the component library installed programs: $(ls "$work/library/bin")"

(cd build/release && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack -G DEB in build/release"; }
set -- build/release/kvpak_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "cpack -G DEB made no single build/release/kvpak_*.deb: $*"
dpkg -x "$1" "$work/deb"

# Each installed pair of programs: kvpack packs, kvpak lists and verifies, and reads what
# ./pack.sh's kvpack made.
for bin in "$work/prefix/bin" "$work/deb/usr/bin"; do
  rm -f "$work/again.dat"
  "$bin/kvpack" "$work/photos" "$work/again.dat" || fail "$bin/kvpack"
  cmp "$work/photos.dat" "$work/again.dat" || fail "$bin/kvpack packed other bytes than ./pack.sh"
  listed=$("$bin/kvpak" list -q "$work/again.dat") || fail "$bin/kvpak list"
  [ "$(printf '%s\n' "$listed" | tr '\\' /)" = "$(printf '2023/b.txt\na.txt')" ] ||
    fail "$bin/kvpak list printed: $listed"
  "$bin/kvpak" verify -q "$work/photos.dat" || fail "$bin/kvpak verify"
  [ "$("$bin/kvpak" cat "$work/photos.dat" 2023/b.txt)" = second ] || fail "$bin/kvpak cat"
done
cd /
rm -rf "$work"
echo "the README's steps worked"
