#!/usr/bin/env bash
# Runs every fuzz target of a fuzzing build for a bounded time, all at once,
# each on a scratch copy of its seed corpus. Fails if any target finds a crash,
# a leak or a time-out.
set -uo pipefail
BUILD=${1:?build dir}
SECONDS_EACH=${2:-60}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
pids=()
names=()
while IFS='|' read -r name corpus; do
  [ -n "$name" ] || continue
  exe=$(find "$BUILD" -type f -name "$name" -perm -u+x | head -1)
  [ -n "$exe" ] || { echo "fuzz target $name not built"; exit 1; }
  mkdir -p "$WORK/$name"
  [ -n "$corpus" ] && [ -d "$ROOT/$corpus" ] && cp -r "$ROOT/$corpus/." "$WORK/$name/"
  "$exe" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$WORK/$name-" "$WORK/$name" >"$WORK/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done <"$BUILD/fuzzers.txt"
fail=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: no crash in ${SECONDS_EACH}s ($(grep -o 'cov: [0-9]*' "$WORK/${names[$i]}.log" | tail -1))"
  else
    echo "fuzz ${names[$i]}: FAILED"; tail -40 "$WORK/${names[$i]}.log"; fail=1
  fi
done
exit $fail
