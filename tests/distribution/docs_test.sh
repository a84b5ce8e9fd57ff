#!/bin/sh
# Usage: docs_test.sh DOXYGEN DOXYFILE WORK_DIR HEADER...
# The API reference that `--target docs` makes: Doxygen, run on the build's Doxyfile into
# WORK_DIR, warns about nothing in the public headers' comments (a warning fails it, and a
# public name without a comment is one), every public HEADER has a page of its own (which
# Doxygen makes only for a header whose comment says what it holds), and the pages of the C++
# classes and of the C API carry their comments.
set -eu
[ $# -ge 4 ] || { echo "usage: $0 DOXYGEN DOXYFILE WORK_DIR HEADER..." >&2; exit 2; }
doxygen=$1 doxyfile=$2 work=$3
shift 3
fail() { echo "FAILED: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
{ cat "$doxyfile"; echo "OUTPUT_DIRECTORY = $work"; echo "WARN_AS_ERROR = YES"; echo "WARN_LOGFILE ="; echo "QUIET = YES"; } |
  "$doxygen" - >"$work/doxygen.log" 2>&1 || { cat "$work/doxygen.log"; fail "doxygen warned or failed"; }
html=$work/html
# page FILE TEXT...: FILE of the reference holds each TEXT.
page() {
  file=$html/$1
  shift
  [ -f "$file" ] || fail "no page $(basename "$file") (pages: $(ls "$html" | grep -c html))"
  for text in "$@"; do
    grep -q -- "$text" "$file" || fail "$(basename "$file") lacks '$text'"
  done
}
for header in "$@"; do
  # Doxygen's file name for a page of name.h: '_' doubled, '.' as _8.
  name=$(basename "$header")
  [ -f "$html/$(printf %s "$name" | sed 's/_/__/g; s/\./_8/g').html" ] ||
    fail "kvpak/$name has no page: its first comment is not a Doxygen /// @file comment"
done
page index.html "kvpak library reference" "file_system"
page classkvpak_1_1package.html "Opens the package file" "from_memory" "open_entry"
page kvpak__c_8h.html "kvpak_open" "kvpak_read_into" "KVPAK_BUFFER_TOO_SMALL"
rm -rf "$work"
