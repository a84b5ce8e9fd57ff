#!/usr/bin/env bash
# Times kvpak's chosen compression levels, its restored sizes and its whole-entry reads against
# their peers, all in one run, and prints the ratios kvpak/peer.
#
#   bench/run-levels.sh [CORPUS]     default corpus: /usr/share/games/wesnoth/1.16 (when present)
#
# Cases, each a ratio of wall times (or sizes) measured in the same run:
#   kvpak pack TREE --level 6        against  kvpack TREE              (wall time and size)
#   kvpak pack TREE --level 12       against  kvpack TREE              (size)
#   kvpak list --long PKG            against  kvpak list PKG
#   kvpak info PKG                   against  kvpak list PKG
#   kvpak cat PKG '**' >/dev/null    against  unzip -p ZIP >/dev/null  (ZIP: zip -r of the same tree)
# TREE is "mixed", 256 files of 1 MiB (half text, half random bytes), and the corpus; PKG is
# kvpack's package of each. The machine may be shared: the two sides of a case run one after the
# other, in alternating order, round after round (RUNS, default 5), and each figure is the median
# of its rounds. Everything is written to a temporary folder, removed at the end.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
default_corpus=/usr/share/games/wesnoth/1.16
corpus=${1:-$default_corpus}
runs=${RUNS:-5}

# --- What it needs (zip and unzip: Debian's packages of the same names) ----------------------
for c in zip unzip perl cmake ninja; do
  command -v "$c" >/dev/null || { echo "missing command: $c (Debian: apt-get install zip unzip perl-base cmake ninja-build)" >&2; exit 1; }
done
echo "building the release preset"
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target kvpack kvpak_cli >/dev/null) ||
  { echo "the release build failed" >&2; exit 1; }
kvpack=$root/build/release/kvpack
kvpak=$root/build/release/cli/kvpak

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kvpak-levels.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

# The mixed tree: text of words like a game's data files (deflates to about a third) and random
# bytes, made by perl from a fixed seed so that every run packs the same text.
echo "generating the mixed tree (256 x 1 MiB, half text, half random)"
mkdir -p "$tmp/mixed"
perl -e '
  my ($dir, $count, $len) = @ARGV;
  srand(7);
  my @w = qw(unit attack defense [side] [/side] id= name= hitpoints movement cost image= terrain
             village 0 1 42 = #define #enddef { } experience level race human elf orc dwarf recruit);
  open(my $rnd, "<:raw", "/dev/urandom") or die;
  for my $i (0 .. $count - 1) {
    my $s = "";
    if ($i % 2 == 0) { read($rnd, $s, $len) == $len or die; }
    else {
      while (length($s) < $len) { $s .= $w[int(rand(@w))] . (rand() < 0.25 ? int(rand(1000)) : "") . (rand() < 0.1 ? "\n" : " "); }
      $s = substr($s, 0, $len);
    }
    open(my $f, ">:raw", sprintf("%s/f%04d.cfg", $dir, $i)) or die; print $f $s; close($f);
  }' "$tmp/mixed" 256 1048576 || { echo "making the mixed tree failed" >&2; exit 1; }
trees=(mixed)
[[ -d "$corpus" ]] && trees+=(corpus) || echo "note: no corpus folder $corpus; the mixed tree alone"
tree_path() { [[ $1 == mixed ]] && echo "$tmp/mixed" || echo "$corpus"; }
for t in "${trees[@]}"; do find "$(tree_path "$t")" -type f -exec cat {} + >/dev/null 2>&1; done
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); rounds per figure: $runs (medians, interleaved)"

# time_of CMD: the wall time of one run of the bash text CMD, in seconds; fails the script when it fails.
time_of() {
  local t0=$EPOCHREALTIME
  bash -c "$1" >/dev/null 2>"$tmp/err" || { echo "failed: $1: $(head -c 300 "$tmp/err")" >&2; exit 1; }
  awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f\n", b - a }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# pair NAME PEER_NAME CMD PEER_CMD [TARGET]: both sides, `runs` rounds, alternating which goes first.
pair() {
  local name=$1 peer=$2 cmd=$3 peer_cmd=$4 target=${5:-}
  local ours=() theirs=() r
  for ((r = 0; r < runs; r++)); do
    if ((r % 2 == 0)); then ours+=("$(time_of "$cmd")"); theirs+=("$(time_of "$peer_cmd")")
    else theirs+=("$(time_of "$peer_cmd")"); ours+=("$(time_of "$cmd")"); fi
  done
  local a b
  a=$(median "${ours[@]}"); b=$(median "${theirs[@]}")
  awk -v n="$name" -v p="$peer" -v a="$a" -v b="$b" -v t="$target" \
    'BEGIN { printf "  %-34s %8.3f s   %-26s %8.3f s   ratio %.3f%s\n", n, a, p, b, a / b, t == "" ? "" : "  (target " t ")" }'
}
size_ratio() {  # NAME FILE PEER_NAME PEER_FILE [TARGET]
  local a b
  a=$(stat -c %s "$2"); b=$(stat -c %s "$4")
  awk -v n="$1" -v p="$3" -v a="$a" -v b="$b" -v t="${5:-}" \
    'BEGIN { printf "  %-34s %12d B %-22s %12d B ratio %.4f%s\n", n, a, p, b, a / b, t == "" ? "" : "  (target " t ")" }'
}

for t in "${trees[@]}"; do
  src=$(tree_path "$t")
  echo "== $t: $src"
  pair "kvpak pack --level 6" "kvpack" "'$kvpak' pack '$src' -o '$tmp/l6.dat' -q --level 6" "'$kvpack' '$src' '$tmp/k.dat'" "<= 0.45 on mixed"
  "$kvpak" pack "$src" -o "$tmp/l12.dat" -q --level 12 || exit 1
  size_ratio "size, --level 6" "$tmp/l6.dat" "kvpack" "$tmp/k.dat" "<= 1"
  size_ratio "size, --level 12" "$tmp/l12.dat" "kvpack" "$tmp/k.dat" "<= 0.985 on mixed"
  pair "kvpak list --long" "kvpak list" "'$kvpak' list --long '$tmp/k.dat'" "'$kvpak' list '$tmp/k.dat'" "<= 2"
  pair "kvpak info" "kvpak list" "'$kvpak' info '$tmp/k.dat'" "'$kvpak' list '$tmp/k.dat'" "<= 2"
  (cd "$src" && zip -r -q "$tmp/t.zip" .) || { echo "zip failed" >&2; exit 1; }
  pair "kvpak cat '**'" "unzip -p" "'$kvpak' cat '$tmp/k.dat' '**'" "unzip -p '$tmp/t.zip'" "<= 0.3"
  rm -f "$tmp"/*.dat "$tmp/t.zip"
done
