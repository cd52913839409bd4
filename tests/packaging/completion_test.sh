#!/usr/bin/env bash
# Runs the shell completions as the shells would and prints one line per check,
# "PASS name" or "FAIL name" followed by what differed.
set -uo pipefail

completions=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../packaging/completions" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home  # "~" in the cases below
mkdir -p "$work/cwd" "$home/docs" && touch "$home/Mixed.Cry" "$home/notes.txt" "$home/docs/inner.zip"
cd "$work/cwd"
mkdir -p folder && touch a.cry B.ZIP c.txt 'with space.cry' folder/inner.cry folder/inner.txt

failures=0
expect() {  # name, expected, actual
  if [[ $2 == "$3" ]]; then
    echo "PASS $1"
  else
    echo "FAIL $1"
    printf '  expected: %s\n  actual:   %s\n' "$2" "$3"
    failures=$((failures + 1))
  fi
}

# ---- bash: the completion function on a command line ending in the cursor ----
# bash-completion's own helpers do the word splitting, "~", "--opt=value" and
# quoting, as in an interactive shell.
bash_completion=/usr/share/bash-completion/bash_completion
bash_complete() {  # words as bash splits them ("=" on its own); the last is being completed
  HOME=$home bash --norc --noprofile -c '
    source "$1"; source "$2"; shift 2
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
    COMP_LINE=
    for word in "$@"; do
      if [[ -z $COMP_LINE || $word == = || ${COMP_LINE: -1} == = ]]; then
        COMP_LINE+=$word
      else
        COMP_LINE+=" $word"
      fi
    done
    COMP_POINT=${#COMP_LINE}
    _velmoran_access
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd" " -' \
    _ "$bash_completion" "$completions/velmoran-access.bash" velmoran-access "$@"
}
if [[ ! -f $bash_completion ]]; then
  expect "bash completion" "bash-completion installed" "bash-completion missing (bash scripts/setup.sh)"
fi
# name | command line words (the last is being completed) | completions
while IFS='|' read -r name words expected; do
  eval "args=($words)"
  expect "bash completion: $name" "$expected" "$(bash_complete "${args[@]}")"
done <<'EOF_CASES'
commands|''|check decrypt info open
command prefix|de|decrypt
global options|--|--help --version
info: documents and folders only|info ''|B.ZIP a.cry folder with space.cry
info: options|info --|--help --json --verbose
open: documents in a folder|open folder/|folder/inner.cry
decrypt: options|decrypt --p|--password --password-file
decrypt: the folder option|decrypt --o|--output --output-dir
check: options|check --|--help --password --password-file --quiet --verbose
check: documents and folders only|check ''|B.ZIP a.cry folder with space.cry
decrypt -i: documents only|decrypt -i ''|B.ZIP a.cry folder with space.cry
decrypt --input=: documents only|decrypt --input = ''|B.ZIP a.cry folder with space.cry
decrypt -o: any file|decrypt -i a.cry -o ''|B.ZIP a.cry c.txt folder with space.cry
decrypt --password-file: any file|decrypt --password-file c|c.txt
decrypt --password-file=: any file|decrypt --password-file = c|c.txt
decrypt --output-dir: folders only|decrypt -i a.cry --output-dir ''|folder
info ~/: documents in the home folder, any case|info \~/|~/Mixed.Cry ~/docs
decrypt -i ~/: into a folder|decrypt -i \~/docs/|~/docs/inner.zip
info: an opening quote|info \'with|with space.cry
decrypt -p: no guesses|decrypt -p ''|
EOF_CASES

# ---- fish: its own completion engine ----
fish_complete() {  # the command line
  fish --no-config -c "source $completions/velmoran-access.fish; complete -C '$1'" |
    cut -f1 | LC_ALL=C sort | paste -sd' ' -
}
if command -v fish >/dev/null; then
  expect "fish completion: commands" "check decrypt info open" "$(fish_complete 'velmoran-access ')"
  expect "fish completion: info documents" "B.ZIP a.cry folder/ with space.cry" \
    "$(fish_complete 'velmoran-access info ')"
  expect "fish completion: decrypt --input in a folder" "folder/inner.cry" \
    "$(fish_complete 'velmoran-access decrypt --input folder/')"
  expect "fish completion: decrypt options" "--password --password-file" \
    "$(fish_complete 'velmoran-access decrypt --pass')"
  expect "fish completion: check documents" "B.ZIP a.cry folder/ with space.cry" \
    "$(fish_complete 'velmoran-access check ')"
  expect "fish completion: decrypt --output-dir folders only" "folder/" \
    "$(fish_complete 'velmoran-access decrypt --output-dir ')"
else
  expect "fish completion" "fish installed" "fish missing (bash scripts/setup.sh)"
fi

# ---- zsh: the completion function parses ----
if command -v zsh >/dev/null; then
  if out=$(zsh -n "$completions/_velmoran-access" 2>&1); then
    expect "zsh completion: syntax" "" ""
  else
    expect "zsh completion: syntax" "" "$out"
  fi
else
  expect "zsh completion" "zsh installed" "zsh missing (bash scripts/setup.sh)"
fi

[[ $failures -eq 0 ]]
