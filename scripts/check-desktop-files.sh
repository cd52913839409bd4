#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh, through dpkg-buildpackage)
# and checks what they ship with the validators a distribution would run:
# desktop-file-validate, appstreamcli, update-mime-database, man --warnings,
# lintian (pedantic, with the experimental tags) and hardening-check; then the
# packages' contents and dependencies (tests/packaging/package_test.sh) and
# the shell completions (tests/packaging/completion_test.sh). Prints one line
# per check, "PASS name" or "FAIL name" (with the validator's words below it);
# the last line is "N passed, M failed".
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
packages_dir=$root/build/package
build=$packages_dir/source/build/debian  # the CMake build folder of the package build
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$root/scripts/check-lib.sh"

run_suite() {  # a test script printing PASS/FAIL lines
  local line
  while IFS= read -r line; do
    echo "$line"
    case $line in
      PASS\ *) passed=$((passed + 1)) ;;
      FAIL\ *) failed=$((failed + 1)) ;;
    esac
  done < <(bash "$@" 2>&1)
}

if ! debs=$(bash scripts/package.sh "$packages_dir"); then
  result "packages build" 1 ""
  echo "$passed passed, $failed failed"
  exit 1
fi
result "packages build" 0 "$debs"

# What the packages ship, unpacked into one tree.
for deb in $debs; do dpkg-deb -x "$deb" "$work/root"; done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
share=$work/root/usr/share
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

# ---- validators ----
check_silent "desktop-file-validate velmoran-access.desktop" \
  desktop-file-validate "$share/applications/velmoran-access.desktop"
metainfo=$share/metainfo/com.example.velmoran.access.metainfo.xml
check_appstream() {  # valid, and not a single remark
  local out
  out=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1) || { echo "$out"; return 1; }
  ! grep -E '^[EWIP]: ' <<<"$out"
}
check "appstreamcli validate metainfo" check_appstream
check_release() {
  grep -q "<release version=\"$version\"" "$metainfo" ||
    { echo "no <release version=\"$version\"> entry"; return 1; }
}
check "metainfo has a release entry for $version" check_release
check_screenshots() {  # each screenshot's file is kept in docs/screenshots/
  local url missing=0
  for url in $(sed -n 's#.*<image>\(.*\)</image>.*#\1#p' "$metainfo"); do
    [[ -f docs/screenshots/${url##*/} ]] || { echo "missing docs/screenshots/${url##*/}"; missing=1; }
  done
  return $missing
}
check "metainfo screenshots are in docs/screenshots" check_screenshots
check_mime() {  # the database accepts the definition and matches *.cry to our type
  mkdir -p "$work/mime/packages"
  cp /usr/share/mime/packages/freedesktop.org.xml "$share/mime/packages/velmoran-access.xml" \
    "$work/mime/packages/"
  update-mime-database "$work/mime" 2>&1 | grep -iE 'error|warning|invalid' && return 1
  grep -qx '50:application/x-velmoran-cry:\*\.cry' "$work/mime/globs2" ||
    { echo "no glob *.cry for application/x-velmoran-cry"; return 1; }
}
check "update-mime-database velmoran-access.xml" check_mime
check_desktop_mime() {
  grep -qx 'MimeType=application/x-velmoran-cry;' "$share/applications/velmoran-access.desktop" &&
    grep -qx 'Exec=velmoran-access open %f' "$share/applications/velmoran-access.desktop"
}
check "desktop entry opens .cry documents" check_desktop_mime
check_manual() {  # man prints groff's warnings on standard error
  local out
  out=$(MANWIDTH=80 man --warnings -l "$share/man/man1/velmoran-access.1.gz" 2>&1 >/dev/null)
  [[ -z $out ]] || { echo "$out"; return 1; }
}
check "man --warnings velmoran-access.1" check_manual
check_lintian() {  # any tag fails, however minor: each must be fixed or overridden with a reason
  local status
  # lintian leaves its ELF caches in TMPDIR: keep them in the folder removed at exit
  TMPDIR=$work lintian --pedantic -I -E --display-experimental \
    --fail-on error,warning,info,pedantic,experimental $debs >"$work/lintian.log" 2>&1
  status=$?
  grep -v '^running with root privileges' "$work/lintian.log"
  [[ $status -eq 0 && -z $(grep -v '^running with root privileges' "$work/lintian.log") ]]
}
out=$(check_lintian)
result "lintian --pedantic velmoran-access velmoran-access-window and -dbgsym" $? "$out"

# Every hardening feature, on the executable and the window module. The
# control-flow protection cannot show in a linked binary on Debian 12: the C
# start files (Scrt1.o, crti.o, crtn.o of libc6-dev) carry no IBT/SHSTK
# property, so the linker drops it from every program. hardening-check skips
# it, and every object file of ours is checked for the property instead.
for binary in usr/bin/velmoran-access "usr/lib/$multiarch/velmoran-access/velmoran-access-window.so"; do
  check "hardening-check ${binary##*/}" hardening-check --nocfprotection "$work/root/$binary"
done
check_cet_objects() {
  local object missing=
  while IFS= read -r object; do
    grep -qE 'x86 feature: IBT, SHSTK' <<<"$(readelf -n "$object")" || missing+="${object#"$build/"}"$'\n'
  done < <(find "$build" -name '*.o')
  [[ -z $missing ]] || { echo -n "no IBT/SHSTK property: $missing"; return 1; }
}
case $multiarch in
  x86_64-* | i386-*) check "every object file built with -fcf-protection (IBT, SHSTK)" check_cet_objects ;;
esac

# ---- every command and option of --help is in the manual and the completions ----
check_documented() {
  local program=$build/src/velmoran-access missing= word
  local manual=docs/manual/velmoran-access.1.scd completions=packaging/completions
  local commands options
  commands=$("$program" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}')
  options=$(for c in "" $commands; do "$program" $c --help; done |
    grep -oE '^  -[^ ]+' | tr ',' '\n' | sed 's/^ *//' | sort -u)
  for word in $commands; do
    grep -qF "*$word*" "$manual" || missing+="manual: $word"$'\n'
    grep -qwF "$word" "$completions/velmoran-access.bash" || missing+="bash: $word"$'\n'
    grep -qF "'$word:" "$completions/_velmoran-access" || missing+="zsh: $word"$'\n'
    grep -qF -- "-a $word " "$completions/velmoran-access.fish" || missing+="fish: $word"$'\n'
  done
  for word in $options; do
    grep -qF -- "*$word*" "$manual" || missing+="manual: $word"$'\n'
    grep -qE -- "(^|[ '])$word( |'|$)" "$completions/velmoran-access.bash" || missing+="bash: $word"$'\n'
    grep -qF -- "$word" "$completions/_velmoran-access" || missing+="zsh: $word"$'\n'
    case $word in
      --*) grep -qE -- "-l ${word#--}( |$)" "$completions/velmoran-access.fish" || missing+="fish: $word"$'\n' ;;
      -*) grep -qE -- "-s ${word#-}( |$)" "$completions/velmoran-access.fish" || missing+="fish: $word"$'\n' ;;
    esac
  done
  [[ -z $missing ]] || { printf 'not documented:\n%s' "$missing"; return 1; }
}
check "every command and option of --help is in the manual and completions" check_documented

# ---- the packages and the completions ----
run_suite tests/packaging/package_test.sh "$packages_dir"
run_suite tests/packaging/completion_test.sh

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
