#!/usr/bin/env bash
# Installs the stand-in desktop application's packages from its lockfile when
# they are missing or older than the lockfile. Writes nothing to stdout.
set -euo pipefail
dir="$(cd "$(dirname "$0")/../desktop-standin" && pwd)"
stamp="$dir/node_modules/.package-lock.json"
if [[ ! -f $stamp || $dir/package-lock.json -nt $stamp ]]; then
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) >&2
fi
