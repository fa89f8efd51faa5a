#!/usr/bin/env bash
# Runs the Windows build's tests under Wine, then the end-to-end suites of the
# Linux build against the Windows build's quzel.exe under Wine, all in one
# Wine session (scripts/with-wine.sh).
#
# usage: scripts/test-windows.sh [BUILD] [--linux LINUX_BUILD] [ctest arguments...]
#
# BUILD is the Windows build folder (default build-windows); its unit tests
# run under Wine. With --linux, the end-to-end tests of the Linux build
# (cli/cmd: quzel_e2e, relay_e2e, desktop_faults, load, environment,
# hostile_peers; and the interop tests with real MCP clients) then run with
# QUZEL_TEST_COMMAND="<wine64> <BUILD>/cli/cmd/quzel.exe", so that every
# relay they start is the Windows program. Further arguments go to both
# ctest runs. Each part's time is printed.
set -euo pipefail
build="build-windows"
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
  build="$1"
  shift
fi
linux_build=""
if [ $# -gt 1 ] && [ "$1" = "--linux" ]; then
  linux_build="$2"
  shift 2
fi
# Once more inside a Wine session of its own.
if [ -z "${QUZEL_IN_WINE_SESSION:-}" ]; then
  linux_args=()
  [ -z "$linux_build" ] || linux_args=(--linux "$linux_build")
  QUZEL_IN_WINE_SESSION=1 exec "$(dirname "$0")/with-wine.sh" "$build" "$0" "$build" "${linux_args[@]}" "$@"
fi

status=0
start=$SECONDS
echo "== unit tests of $build under Wine"
ctest --test-dir "$build" --output-on-failure "$@" || status=1
echo "== unit tests under Wine: $((SECONDS - start)) s"

if [ -n "$linux_build" ]; then
  exe="$(cd "$build" && pwd)/cli/cmd/quzel.exe"
  if [ ! -f "$exe" ]; then
    echo "test-windows: $exe is missing; build it first (make windows)" >&2
    exit 1
  fi
  # Words separated by spaces: neither path may hold one.
  if [[ $exe == *" "* || $WINE_LOADER == *" "* ]]; then
    echo "test-windows: the end-to-end tests cannot name a path with a space: $WINE_LOADER $exe" >&2
    exit 1
  fi
  export QUZEL_TEST_COMMAND="$WINE_LOADER $exe"
  start=$SECONDS
  echo "== end-to-end tests of $linux_build against $exe under Wine"
  ctest --test-dir "$linux_build" --output-on-failure \
    -R '^(quzel_e2e|relay_e2e|desktop_faults|desktop_faults_concurrent|load|load_concurrent|environment|environment_concurrent|hostile_peers)_test$|^interop_' \
    "$@" || status=1
  echo "== end-to-end tests under Wine: $((SECONDS - start)) s"
fi
exit $status
