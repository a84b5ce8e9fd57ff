#!/bin/sh
# Usage: windows-interop.sh WINE_RUN WINE_PREFIX KVPACK_EXE KVPAK_EXE NATIVE_BUILD
# Packages cross the platforms: a tree packed by kvpack.exe under wine is extracted by the
# native kvpak, and the same tree packed by the native kvpack is extracted by kvpak.exe; both
# must give back the tree exactly. NATIVE_BUILD holds the native kvpack and cli/kvpak (the
# release build of ./test.sh). Exit status 77 (skipped) when they have not been built.
set -eu

[ $# -eq 5 ] || { echo "usage: $0 WINE_RUN WINE_PREFIX KVPACK_EXE KVPAK_EXE NATIVE_BUILD" >&2; exit 2; }
abs() { case $1 in /*) printf '%s' "$1" ;; *) printf '%s' "$PWD/$1" ;; esac; }
wine_run=$(abs "$1") prefix=$(abs "$2") kvpack_exe=$(abs "$3") kvpak_exe=$(abs "$4") native=$(abs "$5")
if [ ! -x "$native/kvpack" ] || [ ! -x "$native/cli/kvpak" ]; then
  echo "skipped: no native kvpack and cli/kvpak in $native to check against (build the release preset first)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kvpak-interop.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# The Windows name of a path below $work, through wine's drive Z: (the POSIX root).
win() { printf 'Z:%s' "$work/$1" | tr / '\\'; }
wine() { "$wine_run" "$prefix" "$@"; }
failed=0
check() {  # check WHAT COMMAND...: runs the command, reports and remembers a failure
  what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what"
    failed=1
  fi
}

# Names in several scripts and with spaces (the source folder's too, so that such an argument
# reaches kvpack.exe intact), files of no bytes, compressible and random content, and folders
# three deep.
src="sources ü"
mkdir -p "$src/sub/deeper/third" "$src/Ünïcödé 日本" "$src/mixed Case"
printf 'hello\n' >"$src"/a.txt
: >"$src"/empty.bin
: >"$src/sub/deeper/third/also empty"
head -c 70000 /dev/urandom >"$src"/sub/random.bin
i=0
while [ $i -lt 2000 ]; do echo "line $i of a text that compresses well"; i=$((i + 1)); done >"$src"/sub/deeper/text.txt
printf 'é\n' >"$src/Ünïcödé 日本/naïve €.txt"
printf 'x' >"$src/mixed Case/File.TXT"
printf 'y' >"$src/mixed Case/zz"

check "native kvpack" "$native/kvpack" "$src" posix.dat
check "kvpack.exe under wine" wine "$kvpack_exe" "$(win "$src")" "$(win win.dat)"

check "native kvpak extracts the package of kvpack.exe" "$native/cli/kvpak" extract win.dat -C from-win
check "the package of kvpack.exe gives back the tree" diff -r "$src" from-win
check "kvpak.exe extracts the package of the native kvpack" \
  wine "$kvpak_exe" extract "$(win posix.dat)" -C "$(win from-posix)"
check "the package of the native kvpack gives back the tree" diff -r "$src" from-posix

[ $failed = 0 ] && echo "packages made on either side give back the same files on the other"
exit $failed
