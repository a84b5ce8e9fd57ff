#!/usr/bin/env bash
# Times the packing and extracting tools against the usual peers on one corpus and on two
# generated trees, all in one run, and prints every figure and the ratios kvpak/peer.
#
#   bench/run.sh [CORPUS]        default corpus: /usr/share/games/wesnoth/1.16
#   GENERATED=0 bench/run.sh     the corpus alone
#   ONLY=repack bench/run.sh     the repack case alone (kvpak pack --reuse against a full pack)
#
# Measured, in rounds so that every tool sees the same moments of a shared machine:
#   kvpack CORPUS OUT                               (all cores)
#   kvpak pack CORPUS -o OUT --format pak2 --jobs 1
#   zip -r -q OUT .                                 (deflate level 6, its default)
#   tar -cf - . | pigz > OUT                        (all cores)
#   7z a -tzip -mmt OUT .
#   kvpak extract PKG -C DIR   against   unzip -q ZIP -d DIR   (the same files)
#   kvpak pack TREE --reuse OLD   against   kvpak pack TREE   (all cores), where TREE is a copy
#     of the corpus with 1% of its files changed after OLD was packed from it
#   taskset -c 0,1 kvpack   against   taskset -c 0,1 tar | pigz -p 2   (two processors)
#   kvpack   against   tar | pigz on two generated trees: "mixed", 2,000 files of 1 MiB (half
#   text, half random bytes), and "small", 100,000 files of 1-4 KiB of text
# Each figure is the best wall time of RUNS rounds (default 3), the processor time (user + system)
# of that best run, and the largest peak resident memory seen (/usr/bin/time %M: for a pipeline,
# that of its largest process). Processor times show the work done whatever the machine's load.
# Everything is written to a temporary folder, removed at the end.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
default_corpus=/usr/share/games/wesnoth/1.16
corpus=${1:-$default_corpus}
runs=${RUNS:-3}
generated=${GENERATED:-1}
only=${ONLY:-}
[[ -z "$only" || "$only" == repack ]] || { echo "ONLY takes 'repack' or nothing" >&2; exit 1; }
[[ -n "$only" ]] && generated=0

# --- What it needs -------------------------------------------------------------------------
packages=(zip unzip pigz p7zip-full time util-linux perl-base cmake ninja-build g++ zlib1g-dev libdeflate-dev libcli11-dev nlohmann-json3-dev)
[[ "$corpus" == "$default_corpus" ]] && packages+=(wesnoth-1.16-data)
if [[ $(id -u) == 0 ]]; then
  missing=()
  for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null ||
      { echo "apt-get install failed" >&2; exit 1; }
  fi
fi
for c in zip unzip pigz 7z tar taskset perl cmake ninja; do
  command -v "$c" >/dev/null || { echo "missing command: $c (install: ${packages[*]})" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time (Debian package: time)" >&2; exit 1; }
[[ -d "$corpus" ]] || { echo "no corpus folder: $corpus" >&2; exit 1; }
corpus=$(cd "$corpus" && pwd)

# --- The release build ---------------------------------------------------------------------
echo "building the release preset"
(cd "$root" && cmake --preset release >/dev/null) || { echo "cmake --preset release failed" >&2; exit 1; }
targets=(kvpack)
if (cd "$root" && cmake --build --preset release --target help 2>/dev/null) | grep -q '^kvpak_cli'; then
  targets+=(kvpak_cli)
fi
(cd "$root" && cmake --build --preset release --target "${targets[@]}" >/dev/null) ||
  { echo "cmake --build --preset release failed" >&2; exit 1; }
kvpack=$root/build/release/kvpack
kvpak=""
for candidate in "$root/build/release/cli/kvpak" "$root/build/release/kvpak"; do
  [[ -x "$candidate" && -f "$candidate" ]] && { kvpak=$candidate; break; }
done
[[ -x "$kvpack" ]] || { echo "no kvpack in build/release" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kvpak-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

files=$(find "$corpus" -type f -o -type l | wc -l)
bytes=$(du -sbL "$corpus" | cut -f1)
hidden=$(find "$corpus" -name '.*' | wc -l)
echo "corpus: $corpus, $files files, $bytes bytes"
((hidden > 0)) && echo "note: $hidden names begin with '.'; kvpack leaves hidden files out, zip and tar do not"
echo "machine: $(nproc) cores; runs per figure: $runs"
[[ -z "$kvpak" ]] && echo "note: the companion tool kvpak is not built yet (no kvpak_cli target): kvpak pack --jobs 1 and kvpak extract are not measured"

# --- The generated trees ---------------------------------------------------------------------
# Text of words like those of a game's data files (deflates to about a third), made by perl from
# a fixed seed so that every run packs the same bytes.
make_tree() {  # FOLDER COUNT MIN MAX RANDOM_EVERY: COUNT files of MIN..MAX bytes, every RANDOM_EVERY-th random
  perl -e '
    my ($dir, $count, $min, $max, $every) = @ARGV;
    srand(7);
    my @w = qw(unit attack defense [side] [/side] id= name= hitpoints movement cost image= terrain
               village 0 1 42 = #define #enddef { } experience level race human elf orc dwarf recruit);
    open(my $rnd, "<:raw", "/dev/urandom") or die;
    for my $i (0 .. $count - 1) {
      my $sub = sprintf("%s/d%03d", $dir, int($i / 1000));
      mkdir $sub unless -d $sub;
      my $len = $min + int(rand($max - $min + 1));
      my $s = "";
      if ($every && $i % $every == 0) { read($rnd, $s, $len) == $len or die; }
      else {
        while (length($s) < $len) { $s .= $w[int(rand(@w))] . (rand() < 0.25 ? int(rand(1000)) : "") . (rand() < 0.1 ? "\n" : " "); }
        $s = substr($s, 0, $len);
      }
      open(my $f, ">:raw", sprintf("%s/f%06d.cfg", $sub, $i)) or die; print $f $s; close($f);
    }' "$@"
}
trees=(corpus)
if ((generated)); then
  echo "generating the trees: mixed (2,000 x 1 MiB) and small (100,000 x 1-4 KiB)"
  mkdir -p "$tmp/mixed" "$tmp/small"
  make_tree "$tmp/mixed" 2000 1048576 1048576 2 || { echo "making the mixed tree failed" >&2; exit 1; }
  make_tree "$tmp/small" 100000 1024 4096 0 || { echo "making the small tree failed" >&2; exit 1; }
  trees+=(mixed small)
fi

# Read the sources once so that every tool finds them in the page cache.
find "$corpus" -type f -exec cat {} + >/dev/null 2>&1
((generated)) && find "$tmp/mixed" "$tmp/small" -type f -exec cat {} + >/dev/null 2>&1

# The repack case: a copy of the corpus packed once, then every hundredth file changed.
if [[ -n "$kvpak" ]]; then
  cp -rL "$corpus" "$tmp/tree" && "$kvpak" pack "$tmp/tree" -o "$tmp/old.pak" -q 2>/dev/null || kvpak=""
  changed=0
  while IFS= read -r f; do
    printf 'changed\n' >>"$f" && changed=$((changed + 1))
  done < <(find "$tmp/tree" -type f | LC_ALL=C sort | awk 'NR % 100 == 0')
  echo "repack case: $changed files of the copy changed after it was packed"
fi

# --- Measuring -----------------------------------------------------------------------------
declare -A best peak all cmdline failed cpu
order=()

# measure NAME PREP CMD: PREP runs untimed before CMD; both are bash text.
measure() {
  local name=$1 prep=$2 cmd=$3
  [[ -z ${cmdline[$name]+x} ]] && { order+=("$name"); cmdline[$name]=$cmd; }
  bash -c "$prep" >/dev/null 2>&1
  local t0=$EPOCHREALTIME
  /usr/bin/time -f '%U %S %M' -o "$tmp/time.out" bash -c "$cmd" >/dev/null 2>"$tmp/err.out"
  local status=$? t1=$EPOCHREALTIME
  local wall
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  local user sys kib
  read -r user sys kib < <(tail -n 1 "$tmp/time.out")
  if ((status != 0)); then
    failed[$name]="exit status $status: $(head -c 300 "$tmp/err.out")"
    all[$name]+="failed "
    return
  fi
  all[$name]+="$wall "
  if [[ -z ${best[$name]+x} ]] || awk -v a="$wall" -v b="${best[$name]}" 'BEGIN { exit !(a < b) }'; then
    best[$name]=$wall
    cpu[$name]=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  fi
  if [[ -z ${peak[$name]+x} ]] || ((kib > ${peak[$name]})); then peak[$name]=$kib; fi
}

q() { printf '%q' "$1"; }
C=$(q "$corpus")
T=$(q "$tmp")

measure_repack() {
  [[ -n "$kvpak" ]] || return 0
  measure "kvpak pack (full)" "rm -f $T/full.pak" "$(q "$kvpak") pack $T/tree -o $T/full.pak -q"
  measure "kvpak pack --reuse" "rm -f $T/re.pak" "$(q "$kvpak") pack $T/tree -o $T/re.pak --reuse $T/old.pak -q"
}

for ((round = 1; round <= runs; round++)); do
  echo "round $round of $runs, load: $(cut -d' ' -f1-3 /proc/loadavg)"
  if [[ -n "$only" ]]; then
    measure_repack
    continue
  fi
  measure "kvpack" "rm -f $T/kvpack.pak" "$(q "$kvpack") $C $T/kvpack.pak"
  if [[ -n "$kvpak" ]]; then
    measure "kvpak pack --jobs 1" "rm -f $T/j1.pak" "$(q "$kvpak") pack $C -o $T/j1.pak --format pak2 --jobs 1"
  fi
  measure "zip -r -q" "rm -f $T/zip.zip" "cd $C && zip -r -q $T/zip.zip ."
  measure "tar | pigz" "rm -f $T/tar.gz" "cd $C && tar -cf - . | pigz > $T/tar.gz"
  measure "7z a -tzip -mmt" "rm -f $T/7z.zip" "cd $C && 7z a -tzip -mmt $T/7z.zip . >/dev/null"
  if [[ -n "$kvpak" && -f "$tmp/kvpack.pak" ]]; then
    measure "kvpak extract" "rm -rf $T/x_kvpak" "$(q "$kvpak") extract $T/kvpack.pak -C $T/x_kvpak"
  fi
  if [[ -f "$tmp/zip.zip" ]]; then
    measure "unzip -q" "rm -rf $T/x_unzip" "unzip -q $T/zip.zip -d $T/x_unzip"
  fi
  measure_repack
  measure "kvpack, 2 cpus" "rm -f $T/k2.pak" "taskset -c 0,1 $(q "$kvpack") $C $T/k2.pak"
  measure "tar | pigz -p 2, 2 cpus" "rm -f $T/t2.gz" "cd $C && taskset -c 0,1 bash -c 'tar -cf - . | pigz -p 2' > $T/t2.gz"
  for tree in "${trees[@]:1}"; do
    measure "kvpack [$tree]" "rm -f $T/g.pak" "$(q "$kvpack") $T/$tree $T/g.pak"
    measure "tar | pigz [$tree]" "rm -f $T/g.gz" "cd $T/$tree && tar -cf - . | pigz > $T/g.gz"
  done
done
echo "after the last round, load: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- Checks on what was made ---------------------------------------------------------------
echo
size() { [[ -f "$1" ]] && stat -c %s "$1" || echo "-"; }
echo "outputs: kvpack $(size "$tmp/kvpack.pak") B, kvpak -j1 $(size "$tmp/j1.pak") B, zip $(size "$tmp/zip.zip") B," \
  "tar|pigz $(size "$tmp/tar.gz") B, 7z $(size "$tmp/7z.zip") B"
if [[ -f "$tmp/j1.pak" && -f "$tmp/kvpack.pak" ]]; then
  cmp -s "$tmp/j1.pak" "$tmp/kvpack.pak" && echo "kvpack and kvpak pack --jobs 1: byte-identical" ||
    echo "kvpack and kvpak pack --jobs 1: DIFFERENT BYTES"
fi
if [[ -f "$tmp/re.pak" && -f "$tmp/full.pak" ]]; then
  cmp -s "$tmp/re.pak" "$tmp/full.pak" && echo "kvpak pack --reuse and a full pack: byte-identical" ||
    echo "kvpak pack --reuse and a full pack: DIFFERENT BYTES"
fi
if [[ -d "$tmp/x_kvpak" && -d "$tmp/x_unzip" ]]; then
  diff -rq "$tmp/x_kvpak" "$tmp/x_unzip" >"$tmp/diff.out" 2>&1 && echo "kvpak extract and unzip -q: the same files" ||
    echo "kvpak extract and unzip -q differ: $(wc -l <"$tmp/diff.out") lines of diff -rq, first: $(head -n 1 "$tmp/diff.out")"
fi

# --- Figures -------------------------------------------------------------------------------
echo
printf '%-22s %9s %9s %10s  %-28s %s\n' "tool" "best s" "cpu s" "peak MiB" "every run, s" "command"
for name in "${order[@]}"; do
  if [[ -n ${best[$name]+x} ]]; then
    mib=$(awk -v k="${peak[$name]}" 'BEGIN { printf "%.1f", k / 1024 }')
    printf '%-22s %9s %9s %10s  %-28s %s\n' "$name" "${best[$name]}" "${cpu[$name]}" "$mib" "${all[$name]}" "${cmdline[$name]}"
  else
    printf '%-22s %9s %9s %10s  %-28s %s\n' "$name" "failed" "-" "-" "${all[$name]}" "${cmdline[$name]}"
  fi
  [[ -n ${failed[$name]+x} ]] && echo "    failure: ${failed[$name]}"
done

# ratio NAME PEER TARGET: prints best(NAME)/best(PEER) against TARGET (a maximum).
ratio() {
  local a=$1 b=$2 target=$3
  if [[ -z ${best[$a]+x} || -z ${best[$b]+x} ]]; then
    printf '%-44s %8s  target <= %-7s not measured\n' "$a / $b" "-" "$target"
    return
  fi
  awk -v x="${best[$a]}" -v y="${best[$b]}" -v t="$target" -v l="$a / $b" 'BEGIN {
    r = x / y
    if (t == "-") printf "%-44s %8.3f  (no target)\n", l, r
    else printf "%-44s %8.3f  target <= %-7s %s\n", l, r, t, (r <= t + 0 ? "met" : "MISSED") }'
}
echo
echo "ratios of best wall times (kvpak/peer):"
ratio "kvpack" "tar | pigz" 0.9
ratio "kvpack" "zip -r -q" 0.1667
ratio "kvpak pack --jobs 1" "zip -r -q" 1.05
ratio "kvpak extract" "unzip -q" 0.25
ratio "kvpack" "7z a -tzip -mmt" "-"
ratio "kvpak pack --reuse" "kvpak pack (full)" 0.2
ratio "kvpack, 2 cpus" "tar | pigz -p 2, 2 cpus" 1
((generated)) && ratio "kvpack [mixed]" "tar | pigz [mixed]" 1
((generated)) && ratio "kvpack [small]" "tar | pigz [small]" 0.6
# peak NAME TARGET: the largest peak resident memory of NAME, in MiB, against TARGET.
peak_mib() {
  [[ -n ${peak[$1]+x} ]] || return 0
  awk -v k="${peak[$1]}" -v t="$2" -v l="$1 peak memory, MiB" 'BEGIN { m = k / 1024; printf "%-44s %8.1f  target <= %-7s %s\n", l, m, t, (m <= t ? "met" : "MISSED") }'
}
peak_mib "kvpack" 350
peak_mib "kvpack [mixed]" 64
# The same pairs in processor time (user + system of the best run): the work each tool does,
# which the machine's load disturbs less than the wall time.
cratio() {
  [[ -n ${cpu[$1]+x} && -n ${cpu[$2]+x} ]] || return 0
  awk -v x="${cpu[$1]}" -v y="${cpu[$2]}" -v l="$1 / $2" 'BEGIN { if (y > 0) printf "%-44s %8.3f\n", l, x / y }'
}
echo
echo "ratios of processor time (target: kvpack / tar | pigz <= 1.15; the others for reading the wall times):"
cratio "kvpack" "tar | pigz"
cratio "kvpack [mixed]" "tar | pigz [mixed]"
cratio "kvpack [small]" "tar | pigz [small]"
cratio "kvpack, 2 cpus" "tar | pigz -p 2, 2 cpus"
cratio "kvpack" "zip -r -q"
cratio "kvpak pack --jobs 1" "zip -r -q"
cratio "kvpak extract" "unzip -q"
if [[ -n ${cpu["kvpak pack --reuse"]+x} && -n ${cpu["kvpak pack (full)"]+x} ]]; then
  awk -v x="${cpu["kvpak pack --reuse"]}" -v y="${cpu["kvpak pack (full)"]}" -v l="kvpak pack --reuse / kvpak pack (full)" \
    'BEGIN { if (y > 0) { r = x / y; printf "%-44s %8.3f  target <= 0.2     %s\n", l, r, (r <= 0.2 ? "met" : "MISSED") } }'
fi
[[ -z "$kvpak" ]] && echo "not taken: kvpak pack --jobs 1 / zip -r -q and kvpak extract / unzip -q (kvpak is not built)"
exit 0
