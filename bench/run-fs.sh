#!/usr/bin/env bash
# The file system over many packages, and kvpak mount, against their baselines in one run.
#
#   bench/run-fs.sh [CORPUS]        default corpus: /usr/share/games/wesnoth/1.16 (as bench/run.sh)
#
# 1. kvpak_fs_bench: a lookup in a kvpak::file_system of 20 mounted packages against a lookup in
#    one package (goal: at most 2x).
# 2. cat of every file of CORPUS through `kvpak mount` of its pak2 package against cat of every
#    file of the same tree extracted to a folder (goal: at most 3x). The folder is read warm (in
#    the page cache). Each round through the mount mounts the package afresh, so that every entry
#    is restored from the package (which is in the page cache) and nothing comes from an earlier
#    round. Best wall time of RUNS rounds (default 3). Everything is removed at the end.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
default_corpus=/usr/share/games/wesnoth/1.16
corpus=${1:-$default_corpus}
runs=${RUNS:-3}

if [[ ! -d "$corpus" && "$corpus" == "$default_corpus" && $(id -u) == 0 ]]; then
  echo "installing wesnoth-1.16-data"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wesnoth-1.16-data >/dev/null
fi
[[ -d "$corpus" ]] || { echo "no corpus folder: $corpus" >&2; exit 1; }
corpus=$(cd "$corpus" && pwd)

echo "building the release preset"
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target kvpak_cli kvpak_fs_bench >/dev/null) ||
  { echo "the release build failed" >&2; exit 1; }
kvpak=$root/build/release/cli/kvpak

echo
echo "== lookups"
"$root/build/release/kvpak_fs_bench" 20 2000 || exit 1

echo
echo "== cat of every file: through kvpak mount against the extracted folder ($corpus)"
work=$(mktemp -d "${TMPDIR:-/tmp}/kvpak-fs-bench.XXXXXX")
cleanup() {
  grep -qs " $work/mnt " /proc/mounts && fusermount3 -u "$work/mnt"
  rm -rf "$work"
}
trap cleanup EXIT
"$kvpak" pack "$corpus" -o "$work/corpus.dat" -q || exit 1
"$kvpak" extract "$work/corpus.dat" -C "$work/extracted" >/dev/null || exit 1
mkdir "$work/mnt"
cat "$work/corpus.dat" >/dev/null

# Best wall time, in seconds, of cat over every file below $1; with a second argument, the
# package is mounted there afresh for each round.
best_cat() {
  local best=999999 start end t
  [[ $# == 1 ]] && (cd "$1" && find . -type f -print0 | xargs -0 cat >/dev/null)  # warm
  for ((i = 0; i < runs; i++)); do
    if [[ $# == 2 ]]; then "$kvpak" mount "$2" "$1" || exit 1; fi
    start=$(date +%s.%N)
    (cd "$1" && find . -type f -print0 | xargs -0 cat >/dev/null)
    end=$(date +%s.%N)
    if [[ $# == 2 ]]; then fusermount3 -u "$1"; fi
    t=$(echo "$end - $start" | bc -l)
    (($(echo "$t < $best" | bc -l))) && best=$t
  done
  echo "$best"
}
files=$(cd "$work/extracted" && find . -type f | wc -l)
size=$(du -sb "$work/extracted" | cut -f1)
folder=$(best_cat "$work/extracted")
mounted=$(best_cat "$work/mnt" "$work/corpus.dat")
printf '%s files, %s bytes\n' "$files" "$size"
printf 'cat, extracted folder:   %.3f s\n' "$folder"
printf 'cat, through kvpak mount (fresh each round): %.3f s\n' "$mounted"
printf 'ratio mount / folder: %.2f (goal: at most 3)\n' "$(echo "$mounted / $folder" | bc -l)"
