#!/usr/bin/env bash
# Runs the shell completions as the shells would and prints one line per check,
# "PASS name" or "FAIL name" followed by what differed.
set -uo pipefail

completions=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../packaging/completions" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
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
bash_complete() {  # words of the command line; the last one is being completed
  bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
    _velmoran_access
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd" " -' \
    _ "$completions/velmoran-access.bash" velmoran-access "$@"
}
# name | command line words (the last is being completed) | completions
while IFS='|' read -r name words expected; do
  eval "args=($words)"
  expect "bash completion: $name" "$expected" "$(bash_complete "${args[@]}")"
done <<'EOF_CASES'
commands|''|decrypt info open
command prefix|de|decrypt
global options|--|--help --version
info: documents and folders only|info ''|B.ZIP a.cry folder with space.cry
info: options|info --|--help --json --verbose
open: documents in a folder|open folder/|folder/inner.cry
decrypt: options|decrypt --p|--password --password-file
decrypt -i: documents only|decrypt -i ''|B.ZIP a.cry folder with space.cry
decrypt --input=: documents only|decrypt --input = ''|B.ZIP a.cry folder with space.cry
decrypt -o: any file|decrypt -i a.cry -o ''|B.ZIP a.cry c.txt folder with space.cry
decrypt --password-file: any file|decrypt --password-file c|c.txt
decrypt -p: no guesses|decrypt -p ''|
EOF_CASES

# ---- fish: its own completion engine ----
fish_complete() {  # the command line
  fish --no-config -c "source $completions/velmoran-access.fish; complete -C '$1'" |
    cut -f1 | LC_ALL=C sort | paste -sd' ' -
}
if command -v fish >/dev/null; then
  expect "fish completion: commands" "decrypt info open" "$(fish_complete 'velmoran-access ')"
  expect "fish completion: info documents" "B.ZIP a.cry folder/ with space.cry" \
    "$(fish_complete 'velmoran-access info ')"
  expect "fish completion: decrypt --input in a folder" "folder/inner.cry" \
    "$(fish_complete 'velmoran-access decrypt --input folder/')"
  expect "fish completion: decrypt options" "--password --password-file" \
    "$(fish_complete 'velmoran-access decrypt --pass')"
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
