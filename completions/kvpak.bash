# bash completion for kvpak and kvpack: commands, options, package files and folders.
# Installed as .../bash-completion/completions/kvpak (and kvpack), loaded on first use.

_kvpak() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
  fi

  local commands="pack list info cat extract verify diff mount help"
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      -*) ;;
      *) command=${words[i]}; break ;;
    esac
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      # The options every command shares may also come before it.
      COMPREPLY=($(compgen -W "--help --version -q --quiet -v --verbose --json" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    fi
    return
  fi

  local common="-q --quiet -v --verbose -h --help" options
  case $command in
    pack) options="-o --output --format -j --jobs --exclude --include --exclude-from --hidden -n --dry-run --strict --reuse --split --level --depfile --changes-from --json" ;;
    list) options="-l --long --json" ;;
    info) options="--json" ;;
    cat) options="" ;;
    extract) options="-C --directory -f --force --skip-existing -j --jobs" ;;
    verify) options="-j --jobs --json" ;;
    diff) options="--json" ;;
    mount) options="-f --foreground --nonempty --cache --debug" ;;
    help)
      [[ $cur == -* ]] || ((cword != i + 1)) || COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      [[ $cur == -* ]] && COMPREPLY=($(compgen -W "-h --help" -- "$cur"))
      return ;;
    *) return ;;
  esac

  case $prev in
    -o | --output) COMPREPLY=($(compgen -f -X '!*.dat' -- "$cur") $(compgen -d -- "$cur")); return ;;
    -C | --directory) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --format) COMPREPLY=($(compgen -W "pak0 pak1 pak2" -- "$cur")); return ;;
    --hidden) COMPREPLY=($(compgen -W "skip keep" -- "$cur")); return ;;
    --reuse | --changes-from) COMPREPLY=($(compgen -f -X '!*.dat' -- "$cur") $(compgen -d -- "$cur")); return ;;
    --exclude-from | --depfile) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --exclude | --include | --split | --cache) return ;;
    -j | --jobs) COMPREPLY=($(compgen -W "1 2 4 8" -- "$cur")); return ;;
    --level) COMPREPLY=($(compgen -W "1 2 3 4 5 6 7 8 9 10 11 12" -- "$cur")); return ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options $common" -- "$cur"))
    return
  fi
  # The first operand: a folder to pack, or a package (files ending in .dat, and folders to
  # look into). Later operands of cat and extract are entry names, which are left to the user.
  local operands=0
  for ((i = i + 1; i < cword; i++)); do
    case ${words[i]} in
      -o | --output | -C | --directory | --format | -j | --jobs | --exclude | --include | --exclude-from | --hidden | \
        --reuse | --level | --cache | --depfile | --changes-from) ((i++)) ;;
      -*) ;;
      *) ((operands++)) ;;
    esac
  done
  ((operands == 0)) || [[ $command == diff && operands == 1 ]] || [[ $command == mount ]] || return
  if [[ $command == pack ]]; then
    COMPREPLY=($(compgen -d -- "$cur"))
  else
    COMPREPLY=($(compgen -f -X '!*.dat' -- "$cur") $(compgen -d -- "$cur"))
  fi
  compopt -o filenames 2>/dev/null
}

_kvpack() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  case $COMP_CWORD in
    1)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--help -h --version" -- "$cur"))
      else
        COMPREPLY=($(compgen -d -- "$cur"))
      fi ;;
    2) COMPREPLY=($(compgen -f -X '!*.dat' -- "$cur") $(compgen -d -- "$cur")) ;;
  esac
  compopt -o filenames 2>/dev/null
}

complete -F _kvpak kvpak
complete -F _kvpack kvpack
