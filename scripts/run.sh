#!/usr/bin/env bash
# Runs `quzel mcp` attached to this terminal: type JSON-RPC lines, read the
# answers. When nothing listens at the desktop URL (QUZEL_DESKTOP_URL, else
# http://127.0.0.1:29979) and that URL is on this machine, the stand-in
# desktop application is started there for the length of the run.
#
# usage: scripts/run.sh QUZEL_BINARY
set -euo pipefail

quzel=${1:?usage: scripts/run.sh QUZEL_BINARY}
root="$(cd "$(dirname "$0")/.." && pwd)"
url=${QUZEL_DESKTOP_URL:-http://127.0.0.1:29979}

# host and port of an http:// URL; other URLs are left to quzel.
host="" port=""
if [[ $url =~ ^http://(\[[^]]*\]|[^/:?#]*)(:([0-9]+))?([/?#].*)?$ ]]; then
  host=${BASH_REMATCH[1]}
  port=${BASH_REMATCH[3]:-80}
fi

listening() {
  timeout 2 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "${host//[\[\]]/}" "$port" 2>/dev/null
}

standin_pid=""
standin_log=""
stop_standin() {
  if [[ -n $standin_pid ]]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
    standin_pid=""
  fi
  [[ -n $standin_log ]] && rm -f "$standin_log"
  return 0
}

if [[ ($host == 127.0.0.1 || $host == localhost) ]] && ! listening; then
  "$root/scripts/standin-deps.sh"
  standin_log=$(mktemp)
  # Ctrl-C reaches quzel and the stand-in alike (one process group); quzel
  # then exits normally and this trap finds the stand-in gone or stops it.
  trap stop_standin EXIT
  node "$root/desktop-standin/server.mjs" --port "$port" >"$standin_log" 2>&1 &
  standin_pid=$!
  for _ in $(seq 100); do
    grep -q 'listening on' "$standin_log" && break
    if ! kill -0 "$standin_pid" 2>/dev/null; then
      cat "$standin_log" >&2
      echo "run: the stand-in desktop application did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "run: started the stand-in desktop application at $url; it stops when quzel ends" >&2
fi

status=0
"$quzel" mcp || status=$?
exit "$status"
