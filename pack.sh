#!/usr/bin/env bash
# Usage: ./pack.sh SOURCE [OUTPUT]
# Installs what the build needs, builds in the release preset everything `cmake --install
# build/release` installs (kvpack, kvpak, the libraries; the man pages and completions need no
# build) and packs SOURCE with kvpack. ./test.sh builds the tests. It says what it does on stderr; on a terminal the build shows its own progress,
# elsewhere the build's output goes to build/release.log and is shown only when it fails.
# The exit status is kvpack's; 2, before anything is done, when SOURCE is not a folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/scripts/deps.sh"

if [ $# -lt 1 ]; then
  echo "usage: ./pack.sh SOURCE [OUTPUT]" >&2
  exit 2
fi
# kvpack would pack a missing folder into an empty package and create the folders on the way
# to OUTPUT; from here a mistyped SOURCE is refused before anything is installed or built.
if [ ! -d "$1" ]; then
  if [ -e "$1" ]; then
    echo "pack.sh: '$1' is not a folder; SOURCE is the folder to pack" >&2
  else
    echo "pack.sh: '$1' does not exist; SOURCE is the folder to pack" >&2
  fi
  echo "usage: ./pack.sh SOURCE [OUTPUT]" >&2
  exit 2
fi

step() { echo "pack.sh: $*" >&2; }

step "checking the Debian packages the build needs"
ensure_packages $native_packages

log="$here/build/release.log"
mkdir -p "$here/build"
: >"$log"
# build WHAT COMMAND...: runs a step of the build in the source tree, its output on the terminal
# or in the log.
build() {
  local what=$1; shift
  if [ -t 2 ]; then
    (cd "$here" && "$@") >&2 && return
  else
    (cd "$here" && "$@") >>"$log" 2>&1 && return
    tail -n 40 "$log" >&2
  fi
  step "$what failed (whole log: $log)"
  exit 1
}
step "configuring the release build in build/release"
build "configuring" cmake --preset release
# kvpak_installed: every target `cmake --install` installs.
step "building kvpack, kvpak and the libraries"
build "the build" cmake --build --preset release --target kvpak_installed
step "built: build/release/kvpack and build/release/cli/kvpak"

step "packing $1"
set +e
"$here/build/release/kvpack" "$@"
status=$?
set -e
if [ $status -eq 0 ]; then
  step "done"
else
  step "kvpack ended with exit status $status"
fi
exit $status
