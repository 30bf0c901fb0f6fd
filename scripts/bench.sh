#!/usr/bin/env bash
# Builds the Google Benchmark executables (RelWithDebInfo) and runs them,
# printing their figures, then counts the disk flushes of the emission route
# under strace.
#
#   scripts/bench.sh                 every benchmark, then the flush counts
#   scripts/bench.sh pending_store_bench emission_route_bench   only these
#                                    (any *_bench executable of the build)
#   scripts/bench.sh fsync           only the flush counts
#
# BUILD (default build-bench), JOBS (default 4) and REPETITIONS (default 3;
# medians are printed) may be set in the environment. The route benchmarks
# start the fake SEFAZ on loopback ports; as root they run in a private
# network namespace, so other agents on the machine do not matter.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build-bench}
JOBS=${JOBS:-4}
REPETITIONS=${REPETITIONS:-3}

scripts/setup.sh
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANA_TESTS=ON \
  -DKORVANA_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD" -j"$JOBS" >/dev/null

# Runs a command with a loopback-only network of its own when possible.
isolated() {
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    unshare -n bash -c 'ip link set lo up && "$@"' isolated "$@"
  else
    "$@"
  fi
}

# Every benchmark executable of the build, by name; the flush counts last.
declare -A BENCH=()
while IFS= read -r bin; do
  BENCH[$(basename "$bin")]=$bin
done < <(find "$BUILD" -name '*_bench' -type f -perm -u+x | sort)
ORDER=($(printf '%s\n' "${!BENCH[@]}" | sort) fsync)

chosen=("$@")
[ ${#chosen[@]} -eq 0 ] && chosen=("${ORDER[@]}")

# The flushes (fsync, fdatasync, syncfs) of N emissions through the route,
# counted with strace over the whole process and its children; two runs of
# different N cancel the start-up's own, so the difference over the extra
# emissions is the cost of one.
flushes() {
  local filter=$1 out
  out=$(mktemp)
  isolated strace -f --seccomp-bpf -c -e trace=fsync,fdatasync,syncfs -o "$out" \
    "$BUILD/tests/e2e/emission_route_bench" --benchmark_filter="^BM_DiskWrites/$filter/" \
    >/dev/null 2>&1
  # strace -c lines: % time, seconds, usecs/call, calls, [errors], syscall.
  awk '$NF ~ /^(fsync|fdatasync|syncfs)$/ { n += $4 } END { print n + 0 }' "$out"
  rm -f "$out"
}

count_flushes() {
  command -v strace >/dev/null || { echo "strace missing: flush counts skipped"; return; }
  echo "== disk flushes per sale (strace, emission route, one client) =="
  local e20 e220 a20 a220
  e20=$(flushes 20/0); e220=$(flushes 220/0)
  a20=$(flushes 20/1); a220=$(flushes 220/1)
  awk -v e20="$e20" -v e220="$e220" -v a20="$a20" -v a220="$a220" 'BEGIN {
    e = (e220 - e20) / 200; a = (a220 - a20) / 200 - e
    printf "emissions 20: %d flushes, 220: %d flushes -> %.2f per emission\n", e20, e220, e
    printf "with acknowledgement 20: %d, 220: %d -> %.2f per acknowledgement\n", a20, a220, a
    printf "per emission + acknowledgement: %.2f (reference before the journal: 6)\n", e + a
  }'
}

for name in "${chosen[@]}"; do
  if [ "$name" = fsync ]; then
    count_flushes
    continue
  fi
  bin=${BENCH[$name]:-}
  [ -n "$bin" ] || { echo "unknown benchmark: $name" >&2; exit 2; }
  echo "== $name =="
  extra=()
  [ "$name" = emission_route_bench ] && extra=(--benchmark_filter=-BM_DiskWrites)
  isolated "$bin" "${extra[@]}" --benchmark_repetitions="$REPETITIONS" \
    --benchmark_report_aggregates_only=true 2>&1 | grep -v -e '_mean' -e '_stddev' -e '_cv' || true
done
