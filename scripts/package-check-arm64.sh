#!/usr/bin/env bash
# Checks the packages that `make package-arm64` made, on a machine that
# cannot run them: the Debian package is for arm64, depends on the arm64
# runtime libraries dpkg-shlibdeps found, and holds bin/quzel and the
# compressed manual page; the program in it and in the .tar.gz is a
# stripped aarch64 executable; and the program answers --version under
# qemu-aarch64 when qemu is installed.
#
# usage: scripts/package-check-arm64.sh PACKAGES_FOLDER
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: scripts/package-check-arm64.sh PACKAGES_FOLDER" >&2
  exit 2
fi
fail() {
  echo "package-check-arm64: $*" >&2
  exit 1
}
shopt -s nullglob
debs=("$1"/quzel_*_arm64.deb)
tars=("$1"/quzel-*-linux-aarch64.tar.gz)
[[ ${#debs[@]} -eq 1 ]] || fail "expected one quzel_*_arm64.deb in $1"
[[ ${#tars[@]} -eq 1 ]] || fail "expected one quzel-*-linux-aarch64.tar.gz in $1"
deb=${debs[0]}
tar=${tars[0]}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

info=$(dpkg-deb -I "$deb")
grep -qx ' Architecture: arm64' <<<"$info" || fail "$deb is not for arm64"
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
[[ $depends == *libcurl4* && $depends == *libc6* ]] ||
  fail "$deb does not depend on libcurl4 and libc6: '$depends'"
echo "ok: $deb: Architecture: arm64, Depends: $depends"

dpkg-deb -x "$deb" "$work/deb"
[[ -f $work/deb/usr/share/man/man1/quzel.1.gz ]] || fail "$deb holds no man1/quzel.1.gz"
mkdir "$work/tar"
tar -xzf "$tar" -C "$work/tar"
for program in "$work/deb/usr/bin/quzel" "$work"/tar/*/bin/quzel; do
  [[ -f $program ]] || fail "no bin/quzel in the package ($program)"
  kind=$(file -b "$program")
  [[ $kind == *"ARM aarch64"* && $kind == *stripped* && $kind != *"not stripped"* ]] ||
    fail "${program#"$work"/} is not a stripped aarch64 executable: $kind"
  echo "ok: ${program#"$work"/}: $kind"
done

if command -v qemu-aarch64 >/dev/null 2>&1; then
  version=$(qemu-aarch64 -L /usr/aarch64-linux-gnu "$work/deb/usr/bin/quzel" --version)
  want="quzel $(dpkg-deb -f "$deb" Version)"
  [[ $version == "$want" ]] || fail "--version under qemu printed '$version', not '$want'"
  echo "ok: quzel --version under qemu-aarch64: $version"
fi
