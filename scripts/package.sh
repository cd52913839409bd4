#!/usr/bin/env bash
# Builds the release preset and the Debian packages velmoran-access and
# velmoran-access-window, then prints the path of each .deb, one per line.
# Install them with: sudo apt install ./velmoran-access_*.deb ./velmoran-access-window_*.deb
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=$root/build/release
bash scripts/setup.sh >&2
mkdir -p "$build"
log=$build/package.log
if ! { cmake --preset release && cmake --build --preset release -j "$(nproc)"; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "package: the release build failed (whole log: $log)" >&2
  exit 1
fi
rm -f "$build"/packages/*.deb
if ! (cd "$build" && cpack -G DEB) >>"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "package: cpack failed (whole log: $log)" >&2
  exit 1
fi
ls "$build"/packages/*.deb
