#!/usr/bin/env bash
# Builds the Debian packages twice with scripts/package.sh, one build after the
# other (so at different times), in two folders of different names and depths,
# the second under another time zone, locale and umask, and compares every
# .deb byte for byte. Prints "PASS ..." or "FAIL ..." followed by what
# differs; exits 1 on a difference.
#
#   scripts/check-reproducible.sh [FOLDER]    FOLDER defaults to build/reproducible
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
base=${1:-$root/build/reproducible}
first=$base/a
second=$base/second-build/in/a/deeper/folder

if ! bash "$root/scripts/package.sh" "$first" >/dev/null; then
  echo "FAIL reproducible: the first build failed"
  exit 1
fi
if ! (umask 0002 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 LANG=C.UTF-8 \
      bash "$root/scripts/package.sh" "$second" >/dev/null); then
  echo "FAIL reproducible: the second build failed"
  exit 1
fi

names() { (cd "$1" && ls -- *.deb); }
differ=
if [[ $(names "$first") != "$(names "$second")" ]]; then
  differ+="different packages:"$'\n'"$(diff <(names "$first") <(names "$second"))"$'\n'
fi
for deb in $(names "$first"); do
  [[ -f $second/$deb ]] || continue
  cmp -s "$first/$deb" "$second/$deb" && continue
  differ+="$deb differs"$'\n'
  # Which files inside: unpack both and compare.
  work=$(mktemp -d)
  dpkg-deb -R "$first/$deb" "$work/1" && dpkg-deb -R "$second/$deb" "$work/2"
  differ+="$(diff -rq "$work/1" "$work/2" | sed "s#$work/##g")"$'\n'
  rm -rf "$work"
done

summary="$(names "$first" | wc -l) packages built in $first and $second"
if [[ -z $differ ]]; then
  echo "PASS reproducible: $summary are identical"
  (cd "$first" && sha256sum -- *.deb)
else
  echo "FAIL reproducible: $summary"
  sed 's/^/  /' <<<"${differ%$'\n'}"
  exit 1
fi
