#!/usr/bin/env bash
# Installs what cross-building quzel for 64-bit ARM Linux (aarch64) and
# running its single-threaded unit tests under qemu needs on a Debian
# machine, only when something is missing: the cross compiler, Debian's
# arm64 libcurl, zlib and GoogleTest through multiarch (which needs the
# arm64 architecture added to dpkg once), the arm64 C++ runtime package
# (whose symbols file names the Debian package's dependency on it; the cross
# compiler's own copy belongs to no arm64 package), and qemu's user-mode
# emulator.
set -euo pipefail

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "adding the arm64 architecture to dpkg" >&2
  $sudo dpkg --add-architecture arm64
  # setup.sh updates the package lists before it installs anything, and
  # the arm64 packages below are missing on a machine that lacked the
  # architecture until now.
fi
exec "$(dirname "$0")/setup.sh" g++-aarch64-linux-gnu libcurl4-openssl-dev:arm64 \
  zlib1g-dev:arm64 libgtest-dev:arm64 libstdc++6:arm64 qemu-user file dpkg-dev "$@"
