#!/usr/bin/env bash
# Installs what cross-building quzel for Windows and testing it under Wine
# needs on a Debian machine, only when something is missing: the mingw-w64
# compiler with POSIX threads (std::thread and std::mutex need them), Wine,
# zlib for mingw (the HTTP client decodes gzip answers itself),
# and GoogleTest's sources, which the Windows build compiles itself.
set -euo pipefail
exec "$(dirname "$0")/setup.sh" g++-mingw-w64-x86-64-posix wine64 googletest libz-mingw-w64-dev "$@"
