# bash completion for vyn: commands, their options, and agent ids where one is expected
# (taken from `vyn list`). Installed as share/bash-completion/completions/vyn; it needs nothing
# from the bash-completion package, so `source`-ing it from ~/.bashrc works too.

_vyn_ids() {
  command "${COMP_WORDS[0]}" list --include-vethra 2>/dev/null | awk 'NR > 1 { print $1 }'
}

# The options of each command; those that take a value are listed in _vyn_takes_value.
_vyn_options() {
  case $1 in
    send) echo "--from --json --help" ;;
    list) echo "--online-only --live-only --include-vethra --json --help" ;;
    stop) echo "--all --dry-run --json --help" ;;
    doctor) echo "--fix --problems --quiet --json --help" ;;
    home) echo "--help" ;;
    listen) echo "--json --once --timeout --exec --retention --help" ;;
    recv) echo "--max --peek --retention --json --help" ;;
    ring) echo "--from --timeout --json --help" ;;
    whoami) echo "--json --help" ;;
    history) echo "--from --grep --since --limit --json --help" ;;
    help) echo "" ;;
    *) echo "--help --version -V --json" ;;
  esac
}

_vyn_takes_value() {
  case $1 in
    --from | --timeout | --exec | --max | --retention | --grep | --since | --limit) return 0 ;;
  esac
  return 1
}

_vyn() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="send list stop doctor home listen recv ring whoami history help"
  COMPREPLY=()

  # The command, and how many arguments (not options or their values) follow it.
  local command="" positional=0 i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if _vyn_takes_value "$word"; then
      ((i++))
    elif [[ $word != -* ]]; then
      if [[ -z $command ]]; then command=$word; else ((positional++)); fi
    fi
  done

  case $prev in
    --from) mapfile -t COMPREPLY < <(compgen -W "$(_vyn_ids)" -- "$cur"); return ;;
    --exec) mapfile -t COMPREPLY < <(compgen -c -- "$cur"); return ;;
    --timeout | --max | --retention | --grep | --since | --limit) return ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_vyn_options "$command")" -- "$cur")
    return
  fi

  local candidates=""
  case $command in
    "") candidates=$commands ;;
    help) ((positional == 0)) && candidates=$commands ;;
    send | ring) ((positional == 0)) && candidates=$(_vyn_ids) ;;
    stop | listen | recv | history) ((positional == 0)) && candidates=$(_vyn_ids) ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$candidates" -- "$cur")
}

complete -F _vyn vyn
