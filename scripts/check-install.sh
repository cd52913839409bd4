#!/usr/bin/env bash
# Installs the Debian packages of scripts/package.sh on this machine, uses
# them, removes them, installs them again and purges them, and checks that
# nothing of them is left: no package in any state, no file of theirs, no
# trace in the caches their triggers rebuild, and the same files as before
# under /usr, /etc and /var/lib. Needs root (or sudo) and a machine where the
# packages are not installed yet. Prints "PASS name" or "FAIL name" per check
# and "N passed, M failed" last.
#
#   scripts/check-install.sh [OUT]    OUT: where the .deb files are (default
#                                     build/package); built first when missing
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/build/package}
packages=(velmoran-access velmoran-access-window)
as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$root/scripts/check-lib.sh"

states() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null | grep -v '^un '; }
# Files and folders where packages install, minus logs, caches and package
# manager state that any apt run changes.
snapshot() {
  find /usr /etc /var/lib -xdev \( -path /var/lib/apt -o -path /var/lib/dpkg \
    -o -path /var/lib/ucf -o -path /var/lib/systemd \) -prune -o -print 2>/dev/null | LC_ALL=C sort
}

if [[ -n $(states) ]]; then
  echo "FAIL already installed here, not touching them: $(states | tr '\n' ' ')"
  echo "0 passed, 1 failed"
  exit 1
fi
if ! ls "$out"/velmoran-access_*.deb "$out"/velmoran-access-window_*.deb >/dev/null 2>&1; then
  bash "$root/scripts/package.sh" "$out" >/dev/null || { echo "FAIL packages build"; exit 1; }
fi
debs=("$out"/velmoran-access_*.deb "$out"/velmoran-access-window_*.deb)
snapshot >"$work/before"

install_packages() {
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${debs[@]}" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; return 1; }
}
check "install both packages" install_packages

# Installed: the program runs, finds its window module in the private
# folder (without a display the window says so instead of asking for the
# package), and the triggers took in the file type and the menu entry.
check "installed: velmoran-access --version" /usr/bin/velmoran-access --version
check_sample() {
  local text
  text=$(/usr/bin/velmoran-access info "$root/examples/sample.cry") || return 1
  grep -q 'Algorithm:' <<<"$text"
}
check "installed: velmoran-access info examples/sample.cry" check_sample
check_module_found() {
  local text status
  text=$(env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/velmoran-access 2>&1)
  status=$?
  [[ $status -eq 101 && $text == *"no display found"* ]] || { echo "status $status: $text"; return 1; }
}
check "installed: the executable loads the window module" check_module_found
check_registered() {
  grep -q 'application/x-velmoran-cry' /usr/share/mime/globs2 ||
    { echo "no *.cry in /usr/share/mime/globs2"; return 1; }
}
check "installed: the file type is in the MIME database" check_registered

drop_packages() {  # remove or purge: either way no package may be left in any state
  "${as_root[@]}" apt-get "$1" -y -qq "${packages[@]}" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; return 1; }
  [[ -z $(states) ]] || { echo "left in dpkg: $(states)"; return 1; }
}
check "remove leaves no package in any state (no \"rc\")" drop_packages remove
check "install again" install_packages
check "purge" drop_packages purge

snapshot >"$work/after"
check "after purge: the same files under /usr, /etc and /var/lib as before" \
  diff "$work/before" "$work/after"
check_no_trace() {  # the caches the triggers rebuild forget us too
  ! grep -rlsE 'velmoran|x-velmoran-cry' /usr/share/mime/globs2 /usr/share/mime/mime.cache \
    /usr/share/applications/mimeinfo.cache /var/lib/dpkg/info /var/cache/app-info 2>/dev/null
}
check "after purge: no trace in the MIME database, menu cache or dpkg" check_no_trace

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
