#!/usr/bin/env bash
# Measures a cold CI run: scripts/test.sh (what .ci/run runs) in a fresh clone
# of the committed HEAD, in a temporary folder, with an empty HOME (no ccache,
# no Windows dependency cache), CI=true and a clean environment; optionally
# pinned to some cores. Prints the stage times test.sh reports and the wall
# time of the whole run; the full output goes to a log.
#   scripts/measure_ci.sh [--cores LIST] [--own-network] [--log FILE] [--keep]
#     --cores 0,1   run under `taskset -c 0,1` (nproc, and so the jobs, follow)
#     --own-network run in a network namespace of its own (loopback only, as
#                   root), so that other jobs of a shared machine using
#                   127.0.0.1:4321 meet neither the run nor its tests
#     --log FILE    where the run's output goes (default /tmp/korvana-ci-<time>.log)
#     --keep        leave the clone and the HOME in place afterwards
# Uncommitted changes are not measured (only HEAD is cloned).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CORES=
LOG=/tmp/korvana-ci-$(date +%Y%m%d-%H%M%S).log
KEEP=0
NETNS=0
while [ $# -gt 0 ]; do
  case $1 in
    --cores) CORES=$2; shift 2 ;;
    --log) LOG=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --own-network) NETNS=1; shift ;;
    *) echo "usage: $0 [--cores LIST] [--own-network] [--log FILE] [--keep]" >&2; exit 2 ;;
  esac
done

SHA=$(git -C "$ROOT" rev-parse HEAD)
if [ -n "$(git -C "$ROOT" status --porcelain --untracked-files=no)" ]; then
  echo "note: uncommitted changes are not part of the measurement (HEAD $SHA)" >&2
fi
WORK=$(mktemp -d /tmp/korvana-ci-measure.XXXXXX)
[ "$KEEP" = 1 ] || trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/home"
git clone -q --no-checkout "$ROOT" "$WORK/korvana"
git -C "$WORK/korvana" checkout -q --detach "$SHA"

PIN=()
[ -n "$CORES" ] && PIN=(taskset -c "$CORES")
NET=()
[ "$NETNS" = 1 ] && NET=(unshare -n bash -c 'ip link set lo up && exec "$@"' netns)
echo "cold run of $SHA in $WORK/korvana, HOME=$WORK/home, cores: ${CORES:-all} ($("${PIN[@]}" nproc)); log $LOG"
start=$(date +%s)
rc=0
env -i PATH="$PATH" HOME="$WORK/home" USER="${USER:-root}" LANG=C.UTF-8 CI=true \
  "${NET[@]}" "${PIN[@]}" bash "$WORK/korvana/.ci/run" >"$LOG" 2>&1 || rc=$?
total=$(($(date +%s) - start))
sed -n '/^==== Stage times/,$p' "$LOG"
printf 'cold run, cores %s: %d:%02d (exit %d)\n' "${CORES:-all}" $((total / 60)) $((total % 60)) "$rc"
exit "$rc"
