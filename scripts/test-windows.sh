#!/usr/bin/env bash
# Runs the Windows build's tests under Wine: BUILD is the build folder
# (default build-windows); further arguments go to ctest. Wine gets a private
# prefix inside the build folder (created on the first run, which takes
# several seconds) and one wineserver kept up for the whole run, ended after.
set -euo pipefail
build="${1:-build-windows}"
shift || true

wine_dir=""
for d in /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine; do
  if [ -x "$d/wine64" ]; then wine_dir="$d"; break; fi
done
if [ -z "$wine_dir" ]; then
  echo "test-windows: Wine's loader (wine64) not found; run scripts/setup-windows.sh" >&2
  exit 1
fi
wineserver="$wine_dir/wineserver64"
[ -x "$wineserver" ] || wineserver="$wine_dir/wineserver"

export WINEPREFIX
WINEPREFIX="$(cd "$build" && pwd)/wineprefix"
export WINEDEBUG=-all
# No prompts to install Wine's .NET and HTML engines into the prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="

# A server left from an interrupted run would keep this one from starting.
"$wineserver" -k 2>/dev/null || true
trap '"$wineserver" -k 2>/dev/null || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine_dir/wine64" wineboot --init >/dev/null 2>&1
  "$wineserver" -w
fi
# The server keeps running in the background; it must not hold this
# script's output open.
"$wineserver" -p </dev/null >/dev/null 2>&1
# One program first, alone: Wine starts its own services with the first
# program of a server, and two programs starting at that moment can leave
# one hanging at its exit.
"$wine_dir/wine64" cmd /c exit >/dev/null 2>&1 || true
ctest --test-dir "$build" --output-on-failure "$@"
