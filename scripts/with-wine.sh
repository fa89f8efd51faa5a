#!/usr/bin/env bash
# Runs a command inside one Wine session for the Windows build: Wine gets a
# private prefix inside BUILD (created on the first run, which takes several
# seconds) and one wineserver, kept up while the command runs and ended
# after. The command finds Wine's loader in WINE_LOADER; WINEPREFIX,
# WINEDEBUG and WINEDLLOVERRIDES are exported, so that every Windows program
# it starts, directly or through other programs, joins the same server.
#
# usage: scripts/with-wine.sh BUILD COMMAND [ARGUMENTS...]
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: scripts/with-wine.sh BUILD COMMAND [ARGUMENTS...]" >&2
  exit 2
fi
build="$1"
shift

wine_dir=""
for d in /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine; do
  if [ -x "$d/wine64" ]; then wine_dir="$d"; break; fi
done
if [ -z "$wine_dir" ]; then
  echo "with-wine: Wine's loader (wine64) not found; run scripts/setup-windows.sh" >&2
  exit 1
fi
wineserver="$wine_dir/wineserver64"
[ -x "$wineserver" ] || wineserver="$wine_dir/wineserver"
export WINE_LOADER="$wine_dir/wine64"

mkdir -p "$build"
export WINEPREFIX
WINEPREFIX="$(cd "$build" && pwd)/wineprefix"
export WINEDEBUG=-all
# No prompts to install Wine's .NET and HTML engines into the prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="

# A server left from an interrupted run would keep this one from starting.
"$wineserver" -k 2>/dev/null || true
trap '"$wineserver" -k 2>/dev/null || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$WINE_LOADER" wineboot --init >/dev/null 2>&1
  "$wineserver" -w
fi
# The server keeps running in the background; it must not hold this
# script's output open.
"$wineserver" -p </dev/null >/dev/null 2>&1
# One program first, alone: Wine starts its own services with the first
# program of a server, and two programs starting at that moment can leave
# one hanging at its exit.
"$WINE_LOADER" cmd /c exit >/dev/null 2>&1 || true
"$@"
