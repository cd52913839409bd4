#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Idempotent and
# quiet when everything is already present.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang lld clang-format
  # core library
  libssl-dev nlohmann-json3-dev libfmt-dev libcli11-dev
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  # web process sandbox; window tests: synthetic pointer input for drag and drop
  libx11-dev libxtst-dev bubblewrap xdg-dbus-proxy
  # window tests: the accessibility bus and its client library
  at-spi2-core libatspi2.0-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libargon2-dev
  # the yardsticks of scripts/bench.sh
  openssl argon2 strace
  python3 python3-zstandard 7zip zip unzip zstd
  # the Unicode data the invisible-character table is generated from
  unicode-data
  xvfb xauth dbus dbus-x11 x11-apps imagemagick
  chromium nodejs npm
  # Debian packages (debhelper), manual page, completions and their validators
  # (hardening-check comes with devscripts)
  dpkg-dev debhelper lintian devscripts scdoc man-db gzip appstream desktop-file-utils
  shared-mime-info
  librsvg2-bin zsh fish bash-completion
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# npm and nodejs may already come from elsewhere on the machine.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page's packages, from the committed lock file.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ -f $root/ui/package-lock.json ]]; then
  stamp=$root/ui/node_modules/.lock-stamp
  if [[ ! -f $stamp ]] || ! cmp -s "$root/ui/package-lock.json" "$stamp"; then
    echo "setup: installing the page's npm packages"
    (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$root/ui/package-lock.json" "$stamp"
  fi
fi
