#!/usr/bin/env bash
# A short scripted MCP session through `quzel mcp`, against the stand-in
# desktop application on a free port: the handshake, the tool list, a tool
# call, and a tool call after the stand-in has stopped. Prints every line in
# and out, and stops everything it started.
#
# usage: scripts/demo.sh QUZEL_BINARY
set -euo pipefail
quzel=${1:?usage: scripts/demo.sh QUZEL_BINARY}
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/standin-deps.sh"
exec node "$root/scripts/demo.mjs" "$quzel"
