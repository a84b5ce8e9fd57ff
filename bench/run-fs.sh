#!/usr/bin/env bash
# The file system over many packages, and kvpak mount, against their baselines in one run.
#
#   bench/run-fs.sh [CORPUS]        default corpus: /usr/share/games/wesnoth/1.16 (as bench/run.sh)
#
# KVPAK_BUILD=FOLDER measures the build there (such as another branch's) instead of building this
# tree's release preset.
#
# 1. kvpak_fs_bench: a lookup in a kvpak::file_system of 20 mounted packages against a lookup in
#    one package (goal: at most 2x).
# 2. A fresh `kvpak mount` of CORPUS's pak2 package against the same tree extracted to a folder
#    (read warm, from the page cache): the first `ls -lR` (goal: at most 3x the folder's), the
#    second (at most 1.3x), and cat of every file (at most 1.3x), each through a mount made
#    afresh for it, so that nothing comes from an earlier round (the package itself is in the
#    page cache). Medians of RUNS rounds (default 3), the folder and the mount alternating.
#    Beside them, not a goal: the first `ls -lR` of a mount whose package's sizes are learnt
#    already (a look at one file waits for them first), which is the mount's own part of the
#    first listing; the rest is the package's size pass. Everything is removed at the end.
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

if [[ -n ${KVPAK_BUILD:-} ]]; then
  build=$KVPAK_BUILD  # a build made before, such as another branch's
else
  echo "building the release preset"
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release -j3 --target kvpak_cli kvpak_fs_bench >/dev/null) ||
    { echo "the release build failed" >&2; exit 1; }
  build=$root/build/release
fi
kvpak=$build/cli/kvpak

if [[ -x $build/kvpak_fs_bench ]]; then
  echo
  echo "== lookups"
  "$build/kvpak_fs_bench" 20 2000 || exit 1
fi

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

# The wall time, in seconds, of the bash text $1 run in folder $2.
time_in() {
  local t0=$EPOCHREALTIME
  (cd "$2" && bash -c "$1" >/dev/null) || { echo "failed: $1 in $2" >&2; exit 1; }
  awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f\n", b - a }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mounted() { "$kvpak" mount "$work/corpus.dat" "$work/mnt" || exit 1; }
unmounted() { fusermount3 -u "$work/mnt"; }

ls_all='ls -lR'
cat_all='find . -type f -print0 | xargs -0 cat'
(cd "$work/extracted" && $ls_all >/dev/null && eval "$cat_all" >/dev/null)  # warm
# A file whose first look waits for the sizes.
a_file=$(cd "$work/extracted" && find . -type f -print -quit)
f_ls=() m_ls1=() m_ls2=() m_learnt=() f_cat=() m_cat=()
for ((i = 0; i < runs; i++)); do
  f_ls+=("$(time_in "$ls_all" "$work/extracted")")
  mounted
  m_ls1+=("$(time_in "$ls_all" "$work/mnt")")
  m_ls2+=("$(time_in "$ls_all" "$work/mnt")")
  unmounted
  mounted
  stat "$work/mnt/$a_file" >/dev/null
  m_learnt+=("$(time_in "$ls_all" "$work/mnt")")
  unmounted
  mounted
  m_cat+=("$(time_in "$cat_all" "$work/mnt")")
  unmounted
  f_cat+=("$(time_in "$cat_all" "$work/extracted")")
done
files=$(cd "$work/extracted" && find . -type f | wc -l)
size=$(du -sb "$work/extracted" | cut -f1)
printf '%s files, %s bytes; load %s; medians of %s rounds\n' "$files" "$size" "$(cut -d' ' -f1-3 /proc/loadavg)" "$runs"
ratio() {  # NAME MOUNT_TIME FOLDER_TIME NOTE
  awk -v n="$1" -v a="$2" -v b="$3" -v g="$4" \
    'BEGIN { printf "  %-32s mount %7.3f s   folder %7.3f s   ratio %.2f  (%s)\n", n, a, b, a / b, g }'
}
ratio "first ls -lR" "$(median "${m_ls1[@]}")" "$(median "${f_ls[@]}")" "goal: at most 3"
ratio "second ls -lR" "$(median "${m_ls2[@]}")" "$(median "${f_ls[@]}")" "goal: at most 1.3"
ratio "first ls -lR, sizes learnt" "$(median "${m_learnt[@]}")" "$(median "${f_ls[@]}")" "the mount's own part; no goal"
ratio "cat of every file (first read)" "$(median "${m_cat[@]}")" "$(median "${f_cat[@]}")" "goal: at most 1.3"
