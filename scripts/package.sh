#!/usr/bin/env bash
# Builds the Debian packages from debian/ with dpkg-buildpackage (binary
# packages, unsigned) in a fresh copy of the tree, then prints the path of each
# .deb, one per line: velmoran-access, velmoran-access-window and their -dbgsym
# packages.
#
#   scripts/package.sh [OUT]    OUT defaults to build/package
#
# The copy is OUT/source and its CMake build folder OUT/source/build/debian; the
# packages, .buildinfo and .changes land in OUT. Install the packages with:
#   sudo apt install ./build/package/velmoran-access_*.deb ./build/package/velmoran-access-window_*.deb
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(mkdir -p "${1:-$root/build/package}" && cd "${1:-$root/build/package}" && pwd)
cd "$root"
bash scripts/setup.sh >&2

rm -rf "$out/source"
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.buildinfo "$out"/*.changes "$out/build.log"
mkdir -p "$out/source"
# The tree as it stands (uncommitted changes too), without what builds and the
# page's package manager leave in it; then the page's packages, as hard links
# where the file system allows.
tar -C "$root" --exclude=./.git --exclude=./build --exclude=./ui/node_modules \
  --exclude=./ui/dist --exclude=./ui/test-results --exclude=./test-results -cf - . |
  tar -C "$out/source" -xf -
cp -al "$root/ui/node_modules" "$out/source/ui/" 2>/dev/null ||
  { rm -rf "$out/source/ui/node_modules"; cp -a "$root/ui/node_modules" "$out/source/ui/"; }

log=$out/build.log
if ! (cd "$out/source" && dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "package: dpkg-buildpackage failed (whole log: $log)" >&2
  exit 1
fi
ls "$out"/*.deb
