# bash completion for velmoran-access                      -*- shell-script -*-
# Installed as share/bash-completion/completions/velmoran-access.

_velmoran_access() {
  local cur prev words cword split
  # -s: "--option=value" is completed as the value of --option.
  _init_completion -s || return

  # Folders and .cry/.zip files, in any letter case.
  local documents='[cC][rR][yY]|[zZ][iI][pP]'

  local command= i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      info | check | decrypt | open)
        command=${words[i]}
        break
        ;;
    esac
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W '-h --help -V --version' -- "$cur"))
    else
      COMPREPLY=($(compgen -W 'info check decrypt open' -- "$cur"))
    fi
    return
  fi

  case $prev in
    -i | --input)
      _filedir "$documents"
      return
      ;;
    -o | --output | --password-file)
      _filedir
      return
      ;;
    --output-dir)
      _filedir -d
      return
      ;;
    -p | --password)
      return  # nothing to offer
      ;;
  esac
  $split && return  # the value of an option that takes none

  if [[ $cur == -* ]]; then
    local options
    case $command in
      info) options='-v --verbose --json -h --help' ;;
      check) options='-p --password --password-file -q --quiet -v --verbose -h --help' ;;
      decrypt) options='-i --input -o --output --output-dir -p --password --password-file
                        -f --force -q --quiet -v --verbose -h --help' ;;
      open) options='-h --help' ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi

  case $command in
    info | check | open) _filedir "$documents" ;;
  esac
} &&
  complete -F _velmoran_access velmoran-access
