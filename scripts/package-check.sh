#!/usr/bin/env bash
# Installs the Debian package that `make package` made, checks what it put on
# the system, and removes it again: `quzel --version` from the installed path
# gives the package's version, `man -w quzel` finds the manual page, and a
# short MCP session through the installed binary against the stand-in
# desktop application gets the expected answers. Refuses to run where a
# quzel package is installed already. Run as root or with sudo available.
#
# usage: scripts/package-check.sh PATH/TO/quzel_VERSION_ARCH.deb
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: scripts/package-check.sh PATH/TO/quzel_VERSION_ARCH.deb" >&2
  exit 2
fi
deb=$1
root="$(cd "$(dirname "$0")/.." && pwd)"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

fail() {
  echo "package-check: $*" >&2
  exit 1
}

installed() {
  dpkg-query -W -f='${Status}' quzel 2>/dev/null | grep -q "install ok installed"
}

[[ -f $deb ]] || fail "no such package: $deb"
installed && fail "a quzel package is installed already; remove it first (dpkg -r quzel)"

"$root/scripts/setup.sh" man-db
"$root/scripts/standin-deps.sh"

remove() {
  if installed; then $sudo dpkg -r quzel >/dev/null; fi
}
trap remove EXIT

# dpkg -i leaves the package unconfigured when a dependency is missing;
# apt-get then installs the dependencies and finishes the configuration.
if ! $sudo dpkg -i "$deb"; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -f -y --no-install-recommends
fi
installed || fail "the package did not install"

quzel=$(dpkg -L quzel | grep '/bin/quzel$') || fail "the package holds no bin/quzel"
echo "installed: $quzel"

want="quzel $(dpkg-query -W -f='${Version}' quzel)"
got=$("$quzel" --version)
[[ $got == "$want" ]] || fail "--version printed '$got', not '$want'"
echo "ok: $quzel --version: $got"

if ! page=$(man -w quzel); then
  # Slim container images tell dpkg to leave manual pages out.
  if grep -qs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    fail "dpkg leaves manual pages out here (path-exclude in /etc/dpkg/dpkg.cfg.d/)"
  fi
  fail "man -w quzel finds no manual page"
fi
[[ $page == */man1/quzel.1.gz ]] || fail "the manual page is $page, not a compressed man1 page"
man -P cat quzel 2>/dev/null | grep -q 'QUZEL_DESKTOP_URL' || fail "man quzel does not render the page"
echo "ok: man -w quzel: $page"

node "$root/scripts/session-check.mjs" "$quzel"

remove
trap - EXIT
installed && fail "dpkg -r quzel left the package installed"
[[ ! -e $quzel ]] || fail "dpkg -r quzel left $quzel behind"
echo "ok: dpkg -r quzel removed $quzel"
