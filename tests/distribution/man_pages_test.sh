#!/bin/sh
# The man pages format without a warning from man (and groff below it), and kvpak(1) tells of
# every command and option that `kvpak COMMAND --help` offers.
#   man_pages_test.sh KVPAK MAN_DIR        exit 0: passed, 1: failed, 77: skipped (no man)
kvpak=$1 dir=$2
if ! command -v man >/dev/null 2>&1; then
  echo "SKIPPED: man is not installed (Debian package man-db)"
  exit 77
fi
failed=0
for page in "$dir"/kvpak.1 "$dir"/kvpack.1; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$page: man warns:"; echo "$warnings"; failed=1
  fi
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null)
  case $text in
    *NAME*SYNOPSIS*DESCRIPTION*) ;;
    *) echo "$page: the formatted page lacks NAME, SYNOPSIS or DESCRIPTION"; failed=1 ;;
  esac
done

# Every long option of every command, as the program itself lists them.
commands=$("$kvpak" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && /^  [a-z]/ { print $1 }')
[ -n "$commands" ] || { echo "no commands found in 'kvpak --help'"; exit 1; }
page=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$dir/kvpak.1" 2>/dev/null)
for command in $commands; do
  printf '%s\n' "$page" | grep -qE "^       $command( |$)" || { echo "kvpak(1) has no entry for the command '$command'"; failed=1; }
  for option in $("$kvpak" "$command" --help | awk '/^  -/ { print $1 }' | tr ',' '\n' | grep -- '^--' | sort -u); do
    [ "$option" = --help ] && continue
    printf '%s\n' "$page" | grep -q -- "$option" || { echo "kvpak(1) does not mention '$command $option'"; failed=1; }
  done
done
[ $failed = 0 ] && echo "man pages: no warnings; kvpak(1) covers the commands: $(echo $commands)"
exit $failed
