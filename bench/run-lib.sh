#!/usr/bin/env bash
# Builds the library benchmark in build/bench and runs it: kvpak against libzip and PhysFS, one
# thread, on 100,000 generated files and on a corpus folder (default: wesnoth 1.16 data).
#
#   bench/run-lib.sh [--entries=N] [--corpus=DIR|none] [--stream-mib=M] [google benchmark flags]
#
# Each benchmark runs REPS times (default 3); the ratios at the end compare best times.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
reps=${REPS:-3}

packages=(libbenchmark-dev libzip-dev libphysfs-dev cmake ninja-build g++ zlib1g-dev)
if [[ " $* " != *" --corpus="* ]]; then packages+=(wesnoth-1.16-data); fi
if [[ $(id -u) == 0 ]]; then
  missing=()
  for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
fi

cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKVPAK_BUILD_TESTS=OFF -DKVPAK_BUILD_BENCH=ON >/dev/null
cmake --build "$root/build/bench" --target kvpak_lib_bench >/dev/null

echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$root/build/bench/bench/kvpak_lib_bench" --benchmark_repetitions="$reps" --benchmark_color=false "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
