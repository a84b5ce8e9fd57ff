#!/usr/bin/env bash
# Usage: ./test.sh [--native]
# Installs what the suites need, builds, and runs every suite with CTest: the native release
# build, the README's first steps in a fresh clone, the native debug build under AddressSanitizer and UndefinedBehaviorSanitizer, short
# runs of the fuzz targets (clang's libFuzzer), the concurrency test under ThreadSanitizer, and
# the Windows build under wine (skipped with --native).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
. scripts/deps.sh

native_only=0
for arg in "$@"; do
  case "$arg" in
    --native) native_only=1 ;;
    *) echo "usage: ./test.sh [--native]" >&2; exit 2 ;;
  esac
done

packages=$native_packages
[ $native_only = 1 ] || packages="$packages $windows_packages"
ensure_packages $packages

failed=0
run_suite() {
  local preset=$1 log=build/$1.log
  echo "=== $preset ==="
  mkdir -p build
  if cmake --preset "$preset" >"$log" 2>&1 && cmake --build --preset "$preset" >>"$log" 2>&1; then
    ctest --preset "$preset" || failed=1
  else
    tail -n 60 "$log"
    echo "=== $preset: the build failed (whole log: $log) ==="
    failed=1
  fi
}

run_suite release
# The README's first steps in a fresh clone of the repository (a release build of its own).
echo "=== readme ==="
ctest --preset readme || failed=1
run_suite debug
run_suite fuzz
run_suite tsan
# The Windows build under wine; its interop check trades packages with the release build above.
if [ $native_only = 0 ]; then
  started=$SECONDS
  run_suite windows
  echo "=== windows: $((SECONDS - started)) s for configure, build and tests ==="
fi

exit $failed
