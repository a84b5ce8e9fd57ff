#!/bin/bash
# The bash completion offers kvpak's commands, every option `kvpak COMMAND --help` lists, the
# formats, and packages (files ending in .dat) and folders where a package or folder is due;
# the zsh completion parses and names every option too.
#   completions_test.sh KVPAK COMPLETIONS_DIR WORK_DIR
kvpak=$1 completions=$2 work=$3
failed=0
rm -rf "$work" && mkdir -p "$work/sub" && cd "$work" || exit 1
touch a.dat b.txt sub/c.dat

# shellcheck source=/dev/null
. "$completions/kvpak.bash"

# complete WORD... : what the completion offers for the last word, sorted, one line.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  case $1 in
    kvpack) _kvpack ;;
    *) _kvpak ;;
  esac
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
  local want=$1; shift
  local got
  got=$(complete_line "$@")
  if [ "$got" != "$want" ]; then
    echo "completing '$*': got '$got', expected '$want'"; failed=1
  fi
}

expect "list" kvpak l
expect "extract" kvpak ext
expect "--help --version cat diff extract help info list mount pack verify" kvpak ""
expect "--help --json --quiet --verbose --version -q -v" kvpak -
expect "list" kvpak -v l
expect "--long" kvpak -v list x.dat --lo
expect "extract" kvpak help ex
expect "--help --version -h" kvpack -
expect "pak0 pak1 pak2" kvpak pack src --format ""
expect "a.dat sub" kvpak list ""
expect "a.dat sub" kvpak extract -C out ""
expect "sub" kvpak pack ""
expect "sub" kvpak extract a.dat -C ""
expect "--skip-existing" kvpak extract a.dat --sk
expect "" kvpak cat a.dat ""
expect "sub" kvpack ""
expect "a.dat sub" kvpack sub ""

# Every option the program lists, for every command it lists.
commands=$("$kvpak" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && /^  [a-z]/ { print $1 }')
for command in $commands; do
  offered=" $(complete_line kvpak "$command" -) "
  # The option column of the help: lines such as "  -j,--jobs UINT ...".
  for option in $("$kvpak" "$command" --help | awk '/^  -/ { print $1 }' | tr ',' '\n' | sort -u); do
    case $offered in
      *" $option "*) ;;
      *) echo "bash: 'kvpak $command -' does not offer $option"; failed=1 ;;
    esac
    grep -q -- "${option#-}" "$completions/_kvpak" || { echo "zsh: _kvpak does not know '$command $option'"; failed=1; }
  done
  case " $(complete_line kvpak "") " in
    *" $command "*) ;;
    *) echo "bash: the command '$command' is not offered"; failed=1 ;;
  esac
  grep -q "'$command:" "$completions/_kvpak" || { echo "zsh: the command '$command' is not offered"; failed=1; }
done

if command -v zsh >/dev/null 2>&1; then
  zsh -n "$completions/_kvpak" || { echo "zsh: _kvpak does not parse"; failed=1; }
else
  echo "zsh is not installed: the zsh completion was checked for its options only"
fi
[ $failed = 0 ] && echo "completions: every command and option of $(echo $commands) offered"
exit $failed
