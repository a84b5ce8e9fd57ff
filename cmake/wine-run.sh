#!/bin/sh
# Usage: wine-run.sh PREFIX PROGRAM [ARG...]
#        wine-run.sh PREFIX --init | --start | --stop
# Runs a Windows console program under wine in the wine prefix PREFIX, creating the prefix on
# first use, and passes the program's exit status through. No display is needed. Safe to start
# many times at once: the prefix is created under a lock, by whichever caller comes first.
#
# --init only creates the prefix. --start brings up the wine server and wine's own background
# processes, detached from the caller's output, and keeps them for a minute after the last
# program ends; --stop ends them. Without --start, the first program of a series starts those
# processes itself and they inherit its output pipes, so whoever reads its output (CTest) waits
# for them, until the last program of the series has ended.
set -eu

[ $# -ge 2 ] || { echo "usage: $0 PREFIX PROGRAM [ARG...] | $0 PREFIX --init" >&2; exit 2; }
WINEPREFIX=$1
shift
export WINEPREFIX
export WINEDEBUG=-all
# No Mono or Gecko installer prompts, no window of any kind.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# Wine reads arguments and POSIX file names in the locale's character set: UTF-8, whatever the
# caller's locale is.
export LC_ALL=C.UTF-8

wine=$(command -v wine64 || command -v wine || true)
[ -n "$wine" ] || { echo "$0: wine is not installed" >&2; exit 2; }

if [ ! -f "$WINEPREFIX/.kvpak-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.kvpak-ready" ]; then
      rm -rf "$WINEPREFIX"
      if ! "$wine" wineboot --init >"$WINEPREFIX.log" 2>&1; then
        echo "$0: could not create the wine prefix $WINEPREFIX (see $WINEPREFIX.log)" >&2
        exit 1
      fi
      wineserver -w
      touch "$WINEPREFIX/.kvpak-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi

case $1 in
  --init) exit 0 ;;
  --start)
    wineserver -p60 </dev/null >/dev/null 2>&1 || true  # fails when it runs already
    exec "$wine" cmd /c exit </dev/null >/dev/null 2>&1 ;;
  --stop) wineserver -k 2>/dev/null || true; exit 0 ;;
esac
exec "$wine" "$@"
