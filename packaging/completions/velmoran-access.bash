# bash completion for velmoran-access                      -*- shell-script -*-
# Installed as share/bash-completion/completions/velmoran-access.

# Adds to COMPREPLY the folders and the .cry/.zip files (any case) whose names
# start with $1.
_velmoran_access_documents() {
  local candidate
  compopt -o filenames 2>/dev/null
  while IFS= read -r candidate; do
    if [[ -d $candidate ]]; then
      COMPREPLY+=("$candidate")
    else
      case ${candidate,,} in
        *.cry | *.zip) COMPREPLY+=("$candidate") ;;
      esac
    fi
  done < <(compgen -f -- "$1")
}

_velmoran_access_words() {  # $1: the word list, $2: the current word
  mapfile -t COMPREPLY < <(compgen -W "$1" -- "$2")
}

_velmoran_access() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # bash splits "--input=FILE" at the "=" into three words.
  if [[ $cur == = ]]; then
    cur=
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  COMPREPLY=()

  local command= i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      info | decrypt | open)
        command=${COMP_WORDS[i]}
        break
        ;;
    esac
  done

  case $command in
    '')
      if [[ $cur == -* ]]; then
        _velmoran_access_words '-h --help -V --version' "$cur"
      else
        _velmoran_access_words 'info decrypt open' "$cur"
      fi
      ;;
    info)
      if [[ $cur == -* ]]; then
        _velmoran_access_words '-v --verbose --json -h --help' "$cur"
      else
        _velmoran_access_documents "$cur"
      fi
      ;;
    open)
      if [[ $cur == -* ]]; then
        _velmoran_access_words '-h --help' "$cur"
      else
        _velmoran_access_documents "$cur"
      fi
      ;;
    decrypt)
      case $prev in
        -i | --input)
          _velmoran_access_documents "$cur"
          ;;
        -o | --output | --password-file)
          compopt -o filenames 2>/dev/null
          mapfile -t COMPREPLY < <(compgen -f -- "$cur")
          ;;
        -p | --password) ;;  # nothing to offer
        *)
          _velmoran_access_words '-i --input -o --output -p --password --password-file
                                  -f --force -q --quiet -v --verbose -h --help' "$cur"
          ;;
      esac
      ;;
  esac
}

complete -F _velmoran_access velmoran-access
