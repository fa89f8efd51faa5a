#!/usr/bin/env bash
# Installs what building and testing quzel needs on a Debian machine, only
# when something is missing. Extra package names may be given as arguments
# (for example libbenchmark-dev for the micro-benchmarks).
set -euo pipefail

# Elsewhere (macOS with Homebrew, for instance) what the build needs is
# installed by hand; doc/building.md says what.
if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "setup: not a Debian system; install the build's dependencies yourself" >&2
  exit 0
fi

packages=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libfast-float-dev libgtest-dev zlib1g-dev ca-certificates strace "$@")
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian's packages; a working command is enough.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 || filtered+=("$p") ;;
    npm) command -v npm >/dev/null 2>&1 || filtered+=("$p") ;;
    *) filtered+=("$p") ;;
  esac
done
missing=("${filtered[@]}")

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}" >&2
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
