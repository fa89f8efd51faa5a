#!/usr/bin/env bash
# Checks that every C and C++ source is formatted as .clang-format says:
# formats them in place and fails when that changed anything (the diff is
# shown). Installs clang-format when it is missing. Then checks that modules
# use one another only through their interfaces (check-interfaces.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh clang-format
git ls-files -z -- '*.cc' '*.h' '*.c' | xargs -0 clang-format -i --style=file
git diff --exit-code -- '*.cc' '*.h' '*.c'
scripts/check-interfaces.sh
