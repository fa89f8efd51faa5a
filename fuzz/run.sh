#!/usr/bin/env bash
# Runs the fuzz targets from the committed seed corpus and stops at the first
# finding, which is kept in BUILD/findings/ with the target's log.
#
#   fuzz/run.sh BUILD [SECONDS] [TARGET...]
#
# Each target runs for SECONDS (30 by default); SECONDS may also be a count of
# runs written as "runs:N". Inputs are at most FUZZ_MAX_LEN bytes (4096 by
# default). New inputs found on the way go to a scratch directory, so the
# committed corpus only changes by hand.
set -euo pipefail

build=${1:?usage: fuzz/run.sh BUILD [SECONDS|runs:N] [TARGET...]}
limit=${2:-30}
shift $(( $# < 2 ? $# : 2 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json_validity json_roundtrip event_stream dispatch)

root="$(cd "$(dirname "$0")" && pwd)"
findings="$build/findings"
mkdir -p "$findings"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

case "$limit" in
  runs:*) budget=(-runs="${limit#runs:}") ;;
  *) budget=(-max_total_time="$limit") ;;
esac

for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target"
  log="$findings/$target.log"
  echo "fuzz: $target (${limit})" >&2
  # -max_len keeps the deep-nesting seeds from making every input huge;
  # nesting to the limit is covered by the unit tests.
  if ! "$build/${target}_fuzzer" "${budget[@]}" -max_len="${FUZZ_MAX_LEN:-4096}" -timeout=20 \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
      "$scratch/$target" "$root/corpus/$target" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz: $target found a fault; the input is in $findings/" >&2
    exit 1
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$log" | sed "s/^/fuzz: $target /" >&2
done
