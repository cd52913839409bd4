#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
#   scripts/fuzz.sh header|zip|base64|decrypt|password_file|channel [seconds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
target=${1:?usage: scripts/fuzz.sh header|zip|base64|decrypt|password_file|channel [seconds]}
seconds=${2:-180}
bash scripts/setup.sh
if ! dpkg-query -W -f='${Status}' clang-19 libclang-rt-19-dev 2>/dev/null | grep -q 'install ok installed'; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev >/dev/null
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "fuzz_$target"
corpus=fuzz/corpus-$target
mkdir -p "$corpus"
seeds=()
[[ -d fuzz/seeds/$target ]] && seeds+=("fuzz/seeds/$target")
"build/fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  "$corpus" "${seeds[@]}"
