#!/usr/bin/env bash
# Checks the Debian packages that scripts/package.sh built in BUILD_DIR
# (default build/release): their file lists, their dependency fields, and that
# every installed file went into one of them. Prints one line per check,
# "PASS name", "FAIL name" followed by what differed, or "SKIP name (why)".
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build/release}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
pass() { echo "PASS $1"; }
fail() {  # name, details
  echo "FAIL $1"
  sed 's/^/  /' <<<"$2"
  failures=$((failures + 1))
}
expect_same() {  # name, expected, actual
  if [[ $2 == "$3" ]]; then pass "$1"; else fail "$1" "$(diff <(echo "$2") <(echo "$3"))"; fi
}

cli_deb=$(ls "$build"/packages/velmoran-access_"$version"_*.deb 2>/dev/null)
window_deb=$(ls "$build"/packages/velmoran-access-window_"$version"_*.deb 2>/dev/null)
if [[ -z $cli_deb || -z $window_deb ]]; then
  fail "packages: both built for version $version" "$(ls "$build"/packages 2>&1)"
  exit 1
fi
pass "packages: both built for version $version"

files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's#^\./#/#' | LC_ALL=C sort; }
cli_files=$(files_of "$cli_deb")
window_files=$(files_of "$window_deb")
# The window module is named by its build; everything else is fixed.
window_module=$(grep -E '^/usr/lib/velmoran-access/[^/]+\.so$' <<<"$window_files")

expect_same "velmoran-access: file list" "/usr/bin/velmoran-access
/usr/share/bash-completion/completions/velmoran-access
/usr/share/doc/velmoran-access/changelog.gz
/usr/share/doc/velmoran-access/copyright
/usr/share/fish/vendor_completions.d/velmoran-access.fish
/usr/share/man/man1/velmoran-access.1.gz
/usr/share/zsh/vendor-completions/_velmoran-access" "$cli_files"

icons=$(for size in 128 16 24 256 32 48 64; do
  echo "/usr/share/icons/hicolor/${size}x${size}/apps/velmoran-access.png"
done)
expect_same "velmoran-access-window: file list" "/usr/share/applications/velmoran-access.desktop
/usr/share/doc/velmoran-access-window/changelog.gz
/usr/share/doc/velmoran-access-window/copyright
$icons
/usr/share/icons/hicolor/scalable/apps/velmoran-access.svg
/usr/share/lintian/overrides/velmoran-access-window
/usr/share/metainfo/com.example.velmoran.access.metainfo.xml
/usr/share/mime/packages/velmoran-access.xml" "$(grep -v '^/usr/lib/velmoran-access/' <<<"$window_files")"

# Whatever the build installs must reach a package: an install rule without
# one of the packaged components would otherwise be dropped without a word.
DESTDIR=$work/staged cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  fail "every installed file is packaged" "$(tail -5 "$work/install.log")"
staged=$(cd "$work/staged" && find . -type f -o -type l | sed 's#^\./#/#' | LC_ALL=C sort)
expect_same "every installed file is packaged" "$staged" \
  "$(printf '%s\n%s\n' "$cli_files" "$window_files" | LC_ALL=C sort)"

# The packages install under /usr: a binary that looks for its window module
# (or anything else) under the configured prefix or in the build tree would
# not find it once installed.
dpkg-deb -x "$cli_deb" "$work/unpacked" && dpkg-deb -x "$window_deb" "$work/unpacked"
baked=$(for binary in "$work/unpacked/usr/bin/velmoran-access" ${window_module:+"$work/unpacked$window_module"}; do
  strings "$binary" | grep -E "/usr/local/|$root/" | sed "s#^#${binary#"$work/unpacked"}: #"
done)
if [[ -z $baked ]]; then
  pass "binaries name no build-tree or /usr/local path"
else
  fail "binaries name no build-tree or /usr/local path" "$baked"
fi

# ---- dependency fields (computed by dpkg-shlibdeps) ----
cli_depends=$(dpkg-deb -f "$cli_deb" Depends)
window_depends=$(dpkg-deb -f "$window_deb" Depends)
entries() { tr ',' '\n' <<<"$1" | sed 's/^ *//; s/ *$//'; }
check_dependencies() {  # name, Depends, then rules: "+package" needed,
  local name=$1 depends=$2 wrong= rule  # "=entry" needed as written, "-regex" no such package
  shift 2
  for rule in "$@"; do
    case $rule in
      +*) entries "$depends" | awk '{print $1}' | grep -qxF -- "${rule:1}" || wrong+="missing ${rule:1}"$'\n' ;;
      =*) entries "$depends" | grep -qxF -- "${rule:1}" || wrong+="missing ${rule:1}"$'\n' ;;
      -*) entries "$depends" | awk '{print $1}' | grep -qxE -- "${rule:1}" && wrong+="unexpected ${rule:1}"$'\n' ;;
    esac
  done
  if [[ -z $wrong ]]; then pass "$name"; else fail "$name" "${wrong}Depends: $depends"; fi
}
desktop_libraries='lib(gtk|gdk|webkit2gtk|javascriptcoregtk|soup|glib|gio|brotli)[-.0-9a-z]*'
check_dependencies "velmoran-access: Depends has the command line's libraries" "$cli_depends" \
  +libc6 +libssl3 +libzstd1 +libstdc++6
check_dependencies "velmoran-access-window: Depends on velmoran-access (= $version)" "$window_depends" \
  "=velmoran-access (= $version)"
if [[ -n $window_module ]]; then
  check_dependencies "velmoran-access: Depends has no desktop library" "$cli_depends" \
    "-$desktop_libraries"
  check_dependencies "velmoran-access-window: Depends has the desktop libraries" "$window_depends" \
    +libgtk-3-0 +libwebkit2gtk-4.1-0
else
  echo "SKIP desktop libraries only in velmoran-access-window (the window is still linked into the executable)"
fi

[[ $failures -eq 0 ]]
