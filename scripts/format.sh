#!/usr/bin/env bash
# The one list of C++ files we format: every tracked .cpp and .hpp.
#   scripts/format.sh           rewrites them with clang-format
#   scripts/format.sh --check   reports the ones that differ and fails
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if [[ ${1:-} == --check ]]; then
  exec clang-format --dry-run --Werror "${files[@]}"
fi
exec clang-format -i "${files[@]}"
