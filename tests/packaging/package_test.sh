#!/usr/bin/env bash
# Checks the Debian packages that scripts/package.sh built in OUT (default
# build/package): their file lists, the debug symbols, the maintainer scripts,
# the page built without the update check, and their dependency fields. Prints
# one line per check, "PASS name" or "FAIL name" followed by what differed. That every installed file reaches a package is checked by
# the build itself (dh_missing fails on a file no package takes).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:-$root/build/package}
build=$out/source/build/debian
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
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

deb_of() { ls "$out/$1_${version}"_*.deb 2>/dev/null; }
cli_deb=$(deb_of velmoran-access)
window_deb=$(deb_of velmoran-access-window)
cli_dbgsym=$(deb_of velmoran-access-dbgsym)
window_dbgsym=$(deb_of velmoran-access-window-dbgsym)
if [[ -z $cli_deb || -z $window_deb || -z $cli_dbgsym || -z $window_dbgsym ]]; then
  fail "packages: both and their -dbgsym built for version $version" "$(ls "$out" 2>&1)"
  exit 1
fi
pass "packages: both and their -dbgsym built for version $version"

files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's#^\./#/#' | LC_ALL=C sort; }
cli_files=$(files_of "$cli_deb")
window_files=$(files_of "$window_deb")
# The window module sits in a private folder of the library directory, off the
# dynamic linker's search path; only the executable loads it.
window_module=/usr/lib/$multiarch/velmoran-access/velmoran-access-window.so

expect_same "velmoran-access: file list" "/usr/bin/velmoran-access
/usr/share/bash-completion/completions/velmoran-access
/usr/share/doc/velmoran-access/README.md.gz
/usr/share/doc/velmoran-access/changelog.gz
/usr/share/doc/velmoran-access/copyright
/usr/share/fish/vendor_completions.d/velmoran-access.fish
/usr/share/man/man1/velmoran-access.1.gz
/usr/share/zsh/vendor-completions/_velmoran-access" "$cli_files"

icons=$(for size in 128 16 24 256 32 48 64; do
  echo "/usr/share/icons/hicolor/${size}x${size}/apps/velmoran-access.png"
done)
expect_same "velmoran-access-window: file list" "$window_module
/usr/share/applications/velmoran-access.desktop
/usr/share/doc/velmoran-access-window/README.Debian
/usr/share/doc/velmoran-access-window/changelog.gz
/usr/share/doc/velmoran-access-window/copyright
$icons
/usr/share/icons/hicolor/scalable/apps/velmoran-access.svg
/usr/share/lintian/overrides/velmoran-access-window
/usr/share/metainfo/com.example.velmoran.access.metainfo.xml
/usr/share/mime/packages/velmoran-access.xml" "$window_files"

dpkg-deb -x "$cli_deb" "$work/unpacked" && dpkg-deb -x "$window_deb" "$work/unpacked"
dpkg-deb -x "$cli_dbgsym" "$work/unpacked" && dpkg-deb -x "$window_dbgsym" "$work/unpacked"
binaries=("$work/unpacked/usr/bin/velmoran-access" "$work/unpacked$window_module")

# Each binary's debug symbols are in a -dbgsym package, under its build ID.
# (Output is matched from a variable: under pipefail, `readelf | grep -q`
# fails whenever grep stops reading before readelf has written everything.)
check_debug_symbols() {
  local binary id missing=
  local sections
  for binary in "${binaries[@]}"; do
    id=$(readelf -n "$binary" | sed -n 's/^ *Build ID: *//p')
    sections=$(readelf -S "$binary")
    [[ -n $id && -f $work/unpacked/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug ]] ||
      missing+="${binary#"$work/unpacked"}: no debug file for build ID '$id'"$'\n'
    grep -qF .gnu_debuglink <<<"$sections" ||
      missing+="${binary#"$work/unpacked"}: no debug link"$'\n'
    grep -qE '\.(debug_info|comment)\b' <<<"$sections" &&
      missing+="${binary#"$work/unpacked"}: not stripped"$'\n'
  done
  [[ -z $missing ]] || { echo -n "$missing"; return 1; }
}
if out_text=$(check_debug_symbols); then
  pass "binaries stripped, their debug symbols in the -dbgsym packages"
else
  fail "binaries stripped, their debug symbols in the -dbgsym packages" "$out_text"
fi

# The packages install under /usr and are reproducible: no binary or debug
# file names the build tree (or /usr/local), where the executable would look
# for its window module in vain and which differs from one build to the next.
baked=$(for binary in "${binaries[@]}" "$work"/unpacked/usr/lib/debug/.build-id/*/*.debug; do
  strings -a "$binary" | grep -E "/usr/local/|$root/" | sort -u | head -3 |
    sed "s#^#${binary#"$work/unpacked"}: #"
done)
if [[ -z $baked ]]; then
  pass "binaries and debug symbols name no build-tree or /usr/local path"
else
  fail "binaries and debug symbols name no build-tree or /usr/local path" "$baked"
fi

# A private module needs no ldconfig: no maintainer script, trigger or shlibs
# file in either package.
control_files=$(for deb in "$cli_deb" "$window_deb"; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed "s#^\./##; /^$/d; s#^#${deb##*/}: #"
done | grep -vE ': (control|md5sums)$')
expect_same "no maintainer scripts, triggers or shlibs (no ldconfig)" "" "$control_files"

# The packaged page leaves updates to the package manager: neither the
# version service's address nor the check's code is in it.
page=$(cat "$build"/src/gui/page/assets/*.js 2>/dev/null)
if [[ -z $page ]]; then
  fail "packaged page has no update check" "no page bundle in $build/src/gui/page/assets"
elif grep -qE 'versions\.php|Update check failed' <<<"$page"; then
  fail "packaged page has no update check" "$(grep -oE '.{40}(versions\.php|Update check failed).{20}' <<<"$page")"
else
  pass "packaged page has no update check"
fi

# ---- dependency fields (computed by dpkg-shlibdeps) ----
cli_depends=$(dpkg-deb -f "$cli_deb" Depends)
window_depends=$(dpkg-deb -f "$window_deb" Depends)
entries() { tr ',' '\n' <<<"$1" | sed 's/^ *//; s/ *$//'; }
names() { entries "$1" | awk '{print $1}'; }
check_dependencies() {  # name, Depends, then rules: "+package" needed,
  local name=$1 depends=$2 wrong= rule  # "=entry" needed as written, "-regex" no such package
  shift 2
  for rule in "$@"; do
    case $rule in
      +*) grep -qxF -- "${rule:1}" <<<"$(names "$depends")" || wrong+="missing ${rule:1}"$'\n' ;;
      =*) grep -qxF -- "${rule:1}" <<<"$(entries "$depends")" || wrong+="missing ${rule:1}"$'\n' ;;
      -*) grep -qxE -- "${rule:1}" <<<"$(names "$depends")" && wrong+="unexpected ${rule:1}"$'\n' ;;
    esac
  done
  if [[ -z $wrong ]]; then pass "$name"; else fail "$name" "${wrong}Depends: $depends"; fi
}
desktop_libraries='lib(gtk|gdk|webkit2gtk|javascriptcoregtk|soup|glib|gio|brotli)[-.0-9a-z]*'
check_dependencies "velmoran-access: Depends has the command line's libraries" "$cli_depends" \
  +libc6 +libssl3 +libzstd1 +libstdc++6
check_dependencies "velmoran-access-window: Depends on velmoran-access (= $version)" "$window_depends" \
  "=velmoran-access (= $version)"
check_dependencies "velmoran-access: Depends has no desktop library" "$cli_depends" \
  "-$desktop_libraries"
check_dependencies "velmoran-access-window: Depends has the desktop libraries" "$window_depends" \
  +libgtk-3-0 +libwebkit2gtk-4.1-0

[[ $failures -eq 0 ]]
