#!/usr/bin/env bash
# Checks the Windows package that `make package-windows` made: the .zip holds
# exactly quzel.exe and README.md in one folder named as the package, the
# program imports no DLL beyond Windows' own (it is linked statically), and
# under Wine `quzel.exe --version` gives the package's version and
# `quzel.exe mcp` answers a ping.
#
# usage: scripts/package-check-windows.sh PATH/TO/quzel-VERSION-windows-x86_64.zip
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: scripts/package-check-windows.sh PATH/TO/quzel-VERSION-windows-x86_64.zip" >&2
  exit 2
fi
zip=$1

fail() {
  echo "package-check-windows: $*" >&2
  exit 1
}

[[ -f $zip ]] || fail "no such package: $zip"
zip="$(cd "$(dirname "$zip")" && pwd)/$(basename "$zip")"
name="$(basename "$zip" .zip)"
[[ $name =~ ^quzel-(.+)-windows-x86_64$ ]] || fail "not a Windows package name: $name"
version="${BASH_REMATCH[1]}"

# What the archive holds: files only, folders left out.
want="$(printf '%s\n' "$name/README.md" "$name/quzel.exe")"
got="$(cmake -E tar tf "$zip" | grep -v '/$' | sort)"
[[ $got == "$want" ]] || fail "the package holds:
$got
instead of:
$want"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$zip")
exe="$work/$name/quzel.exe"

# Windows' own DLLs only: nothing from the compiler's runtime (libstdc++,
# libgcc, winpthread) or any other library that would have to ship beside
# the program.
allowed='^(kernel32|msvcrt|ws2_32|winhttp|bcrypt|advapi32|user32|ntdll|crypt32|secur32|shell32|ole32)\.dll$'
dlls="$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')"
[[ -n $dlls ]] || fail "no imported DLLs found in quzel.exe"
while read -r dll; do
  lower="$(tr '[:upper:]' '[:lower:]' <<<"$dll")"
  [[ $lower =~ $allowed ]] || fail "quzel.exe needs $dll, which Windows does not carry"
done <<<"$dlls"

wine=""
for d in /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine; do
  if [ -x "$d/wine64" ]; then wine="$d/wine64"; break; fi
done
[[ -n $wine ]] || fail "Wine's loader (wine64) not found; run scripts/setup-windows.sh"
# The Windows build's own prefix when there is one (make windows' folder).
export WINEPREFIX="${WINEPREFIX:-$(cd "$(dirname "$zip")/.." && pwd)/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

out="$("$wine" "$exe" --version </dev/null)" || fail "quzel.exe --version failed"
[[ $out == "quzel $version" ]] || fail "quzel.exe --version gave '$out', not 'quzel $version'"

ping='{"jsonrpc":"2.0","id":7,"method":"ping"}'
out="$(printf '%s\n' "$ping" | QUZEL_DESKTOP_URL=http://127.0.0.1:1 QUZEL_ORIGIN=http://127.0.0.1:1 \
  "$wine" "$exe" mcp)" || fail "quzel.exe mcp failed"
[[ $out == '{"jsonrpc":"2.0","id":7,"result":{}}' ]] || fail "quzel.exe mcp answered a ping with '$out'"
echo "package-check-windows: $name holds quzel.exe $version (Windows DLLs only) and README.md"
