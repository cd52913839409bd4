#!/usr/bin/env bash
# Builds the program (release) and runs it.
#   scripts/run.sh                 decrypts the bundled sample document
#   scripts/run.sh window          opens the desktop window
#   scripts/run.sh ARGS...         runs velmoran-access ARGS...
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
log=$root/build/release-build.log
mkdir -p "$root/build"
if ! { cmake --preset release && cmake --build --preset release -j "$(nproc)"; } >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "run: the build failed (whole log: $log)" >&2
  exit 1
fi
program=$root/build/release/src/velmoran-access

if [[ $# -eq 0 ]]; then
  out=$root/build/sample-output
  mkdir -p "$out"
  echo "Decrypting examples/sample.cry (password: velmoran-sample) into build/sample-output/"
  (cd "$out" && "$program" decrypt -i "$root/examples/sample.cry" -p velmoran-sample --force --verbose)
  echo "--- decrypted text ---"
  cat "$out"/welcome.txt
elif [[ $1 == window ]]; then
  exec "$program"
else
  exec "$program" "$@"
fi
