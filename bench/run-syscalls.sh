#!/usr/bin/env bash
# System calls per packed file, counted with strace -f -c, against tar's over the same tree in
# the same run.
#
#   bench/run-syscalls.sh [CORPUS]   default corpus: /usr/share/games/wesnoth/1.16 (as bench/run.sh)
#
# Counted: kvpack CORPUS; kvpak pack --reuse of CORPUS over its own package (nothing changed);
# and, as the peer, tar -cf of CORPUS into a file, which opens, reads and writes every file too
# (into /dev/null GNU tar would read nothing). Each line
# gives the calls per file and the ratio to tar's. Goals: kvpack at most 4.5 calls per file,
# kvpak pack --reuse at most 5.5.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
default_corpus=/usr/share/games/wesnoth/1.16
corpus=${1:-$default_corpus}

if [[ ! -d "$corpus" && "$corpus" == "$default_corpus" && $(id -u) == 0 ]]; then
  echo "installing wesnoth-1.16-data"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wesnoth-1.16-data >/dev/null
fi
[[ -d "$corpus" ]] || { echo "no corpus folder: $corpus" >&2; exit 1; }
command -v strace >/dev/null || { echo "strace is not installed" >&2; exit 1; }
corpus=$(cd "$corpus" && pwd)

echo "building the release preset"
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target kvpack kvpak_cli >/dev/null) ||
  { echo "the release build failed" >&2; exit 1; }
kvpack=$root/build/release/kvpack
kvpak=$root/build/release/cli/kvpak

work=$(mktemp -d "${TMPDIR:-/tmp}/kvpak-syscalls.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The total count of system calls of a command and its threads.
calls() {
  strace -f -c -o "$work/count" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  awk '$NF == "total" { print ($4 ~ /^[0-9]+$/) ? $4 : $3 }' "$work/count"
}

"$kvpack" "$corpus" "$work/old.dat" || { echo "kvpack failed" >&2; exit 1; }
files=$("$kvpak" list -q "$work/old.dat" | wc -l)
tar_calls=$(calls tar -cf "$work/peer.tar" "$corpus")
kvpack_calls=$(calls "$kvpack" "$corpus" "$work/new.dat")
reuse_calls=$(calls "$kvpak" pack -q --reuse "$work/old.dat" "$corpus" -o "$work/reused.dat")
cmp -s "$work/old.dat" "$work/reused.dat" || { echo "--reuse did not give kvpack's bytes" >&2; exit 1; }

echo "$files files in $corpus"
for row in "tar -cf:$tar_calls" "kvpack:$kvpack_calls" "kvpak pack --reuse:$reuse_calls"; do
  name=${row%:*} n=${row##*:}
  awk -v name="$name" -v n="$n" -v f="$files" -v t="$tar_calls" \
    'BEGIN { printf "%-22s %9d calls  %5.2f per file  %5.2fx tar\n", name, n, n / f, n / t }'
done
