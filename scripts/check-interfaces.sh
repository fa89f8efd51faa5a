#!/usr/bin/env bash
# Checks that modules meet only through their interfaces: a source under
# cli/ includes another module's header only when it is one of that module's
# public headers below; every other header is internal to its module (its
# own sources and tests use it). Tests, benchmarks and the test helpers (any
# file whose name says test, and the child programs tests run) may
# look inside. `main` needs the relay's entry, the HTTP layer's set-up and
# the version, and nothing else of ours. version/version.h is written by the
# build (cmake/version.h.in) and anyone may read it.
set -euo pipefail
cd "$(dirname "$0")/.."

public=(
  config/config.h
  diag/diag.h
  httpc/http_client.h httpc/global_init.h
  json/json.h
  platform/platform.h platform/streams.h
  relay/lifecycle.h
  tasks/tasks.h
  text/text.h
  url/url.h
  version/version.h
)

failed=0
while IFS= read -r file; do
  case "$file" in
    *test* | *_bench.cc | *_child.cc | cli/internal/testutil/*) continue ;;
  esac
  own=""
  case "$file" in
    cli/internal/*) own="${file#cli/internal/}"; own="${own%%/*}" ;;
  esac
  while IFS= read -r header; do
    module="${header%%/*}"
    [ "$module" = "$own" ] && continue
    allowed=0
    for p in "${public[@]}"; do [ "$p" = "$header" ] && allowed=1; done
    if [ "$file" = cli/cmd/main.cc ] &&
      [ "$header" != relay/lifecycle.h ] && [ "$header" != httpc/global_init.h ] &&
      [ "$header" != version/version.h ]; then
      allowed=0
    fi
    if [ "$allowed" = 0 ]; then
      echo "$file includes \"$header\", which is not an interface it may use" >&2
      failed=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files -- 'cli/*.cc' 'cli/*.h')
exit "$failed"
