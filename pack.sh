#!/usr/bin/env bash
# Usage: ./pack.sh SOURCE [OUTPUT]
# Installs what the build needs, builds the release preset and packs SOURCE with kvpack.
# The exit status is kvpack's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/scripts/deps.sh"

if [ $# -lt 1 ]; then
  echo "usage: ./pack.sh SOURCE [OUTPUT]" >&2
  exit 2
fi

ensure_packages $native_packages
( cd "$here" && cmake --preset release >/dev/null && cmake --build --preset release --target kvpack >/dev/null ) || {
  echo "pack.sh: the build failed" >&2; exit 1; }

set +e
"$here/build/release/kvpack" "$@"
status=$?
[ $status -eq 0 ] || echo "pack.sh: kvpack ended with exit status $status" >&2
exit $status
