#!/bin/sh
# Usage: windows_zip_test.sh WINE_RUN WINE_PREFIX BUILD_DIR VERSION MINGW_CC SOURCE_DIR WORK_DIR
# The Windows download: `cpack -G ZIP` in the Windows build makes kvpak-VERSION-win64.zip; it is
# unpacked into an empty folder, every DLL its programs and kvpak_c.dll load is either one that
# Windows ships or in the zip, and under wine, with nothing of the build on the path, the
# unpacked kvpack.exe packs a tree, kvpak.exe lists, extracts and verifies it, and a C program
# linked with the zip's import library reads the package through the zip's kvpak_c.dll.
set -eu
[ $# -eq 7 ] || { echo "usage: $0 WINE_RUN WINE_PREFIX BUILD_DIR VERSION MINGW_CC SOURCE_DIR WORK_DIR" >&2; exit 2; }
wine_run=$1 prefix=$2 build=$3 version=$4 mingw_cc=$5 source_dir=$6 work=$7
fail() { echo "FAILED: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/unzipped"
cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G ZIP"; }
zip=$work/kvpak-$version-win64.zip
[ -f "$zip" ] || fail "cpack made no $(basename "$zip"): $(ls "$work")"
(cd "$work/unzipped" && cmake -E tar xf "$zip") || fail "unpacking $zip"
top=$work/unzipped/kvpak-$version-win64
for f in bin/kvpack.exe bin/kvpak.exe bin/kvpak_c.dll lib/kvpak_c.lib include/kvpak/kvpak.h include/kvpak/kvpak_c.h \
         include/kvpak/version.h lib/cmake/kvpak/kvpakConfig.cmake README.md LICENSE; do
  [ -f "$top/$f" ] || fail "not in the zip: $f (it holds: $(cd "$top" && find . -type f | sort | tr '\n' ' '))"
done

# Every DLL a program or DLL of the zip imports: one that Windows ships, or one beside it.
objdump=${mingw_cc%gcc*}objdump
for f in "$top"/bin/*.exe "$top"/bin/*.dll; do
  "$objdump" -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p' | while read -r dll; do
    case $(printf '%s' "$dll" | tr 'A-Z' 'a-z') in
      kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | advapi32.dll | user32.dll | shell32.dll | \
      ws2_32.dll | bcrypt.dll | ntdll.dll | ole32.dll) ;;
      *) [ -f "$top/bin/$dll" ] || fail "$(basename "$f") needs $dll, which Windows does not ship and the zip lacks" ;;
    esac
  done
done

# Z:\... is how wine names a POSIX path.
win() { printf 'Z:%s' "$1" | tr / '\\'; }
# run PROGRAM [ARG...]: under wine, its path wine's own and the host's system folders, and with
# $wine_path (when set) added to wine's.
wine_path=
run() {
  if [ -n "$wine_path" ]; then
    env PATH=/usr/bin:/bin WINEPATH="$wine_path" "$wine_run" "$prefix" "$@"
  else
    env -u WINEPATH PATH=/usr/bin:/bin "$wine_run" "$prefix" "$@"
  fi
}
# run_to FILE PROGRAM [ARG...]: its standard output, without the line ends' CR, into FILE.
run_to() {
  out=$1
  shift
  run "$@" >"$out.crlf" || return
  tr -d '\r' <"$out.crlf" >"$out"
}
tree=$work/tree
mkdir -p "$tree/sub"
printf 'hello\n' >"$tree/a.txt"
i=0
while [ $i -lt 500 ]; do echo "line $i"; i=$((i + 1)); done >"$tree/sub/Lines.txt"
run "$top/bin/kvpack.exe" "$(win "$tree")" "$(win "$work/tree.dat")" || fail "the zip's kvpack.exe"
run_to "$work/listed" "$top/bin/kvpak.exe" list -q "$(win "$work/tree.dat")" || fail "the zip's kvpak.exe list"
[ "$(tr '\\' / <"$work/listed")" = "$(printf 'a.txt\nsub/Lines.txt')" ] || fail "kvpak.exe list printed: $(cat "$work/listed")"
run "$top/bin/kvpak.exe" extract -q "$(win "$work/tree.dat")" -C "$(win "$work/out")" || fail "the zip's kvpak.exe extract"
diff -r "$tree" "$work/out" || fail "kvpak.exe extract gave other files"
run "$top/bin/kvpak.exe" verify -q "$(win "$work/tree.dat")" || fail "the zip's kvpak.exe verify"

# A C program linked with the zip's import library (-lkvpak_c finds lib/kvpak_c.lib), run with
# the zip's bin/ on wine's path.
"$mingw_cc" -std=c99 -Wall -Wextra -Werror -DKVPAK_C_DLL -I"$top/include" "$source_dir/tests/consumer/c_consumer.c" \
  -L"$top/lib" -lkvpak_c -o "$work/c_consumer.exe" || fail "linking a C program with the zip's import library"
"$objdump" -p "$work/c_consumer.exe" | grep -q 'DLL Name: kvpak_c.dll' || fail "the C program does not load kvpak_c.dll"
wine_path=$(win "$top/bin")
run_to "$work/read_back" "$work/c_consumer.exe" "$(win "$work/tree.dat")" 'SUB\lines.TXT' ||
  fail "the C program through the zip's kvpak_c.dll"
{ echo "2 entries"; cat "$tree/sub/Lines.txt"; } | cmp -s - "$work/read_back" ||
  fail "the C program printed: $(cat "$work/read_back")"
rm -rf "$work"
echo "kvpak-$version-win64.zip: the programs and kvpak_c.dll work from the unpacked zip"
