#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the
# sanitizer builds (AddressSanitizer + UndefinedBehaviorSanitizer over every
# test, ThreadSanitizer over the concurrency tests), the fuzz targets for a
# bounded time, the Debian package test (as root), the ordinary build, the
# Windows agent cross-built and tested under wine, and last the full suite of
# the ordinary build. Each configuration builds only what it runs: the
# sanitizer builds the selected tests and what they link or start (target
# korvana_selected_tests, chosen by the same labels ctest runs), the fuzzing
# build the fuzz targets, and the package comes from the ordinary build.
# Prints a table of the stages' times at the end, also when a stage fails.
#   FUZZ_SECONDS  seconds per fuzz target (default 60; the targets run side
#                 by side, so the stage's wall time does not grow with them)
#   JOBS          build and test parallelism (default: nproc)
#   KORVANA_CI_MINUTES  the CI job's time limit (default 90): a stage still
#                 running when it is reached is stopped and the run fails,
#                 naming the stage, before CI would cut it off unexplained
#   SKIP_SANITIZERS=1, SKIP_FUZZ=1, SKIP_PACKAGE=1, SKIP_WINDOWS=1  for a quicker local run
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
export ROOT
T0=$(date +%s)
bash scripts/setup.sh
export JOBS=${JOBS:-$(nproc)}
export FUZZ_SECONDS=${FUZZ_SECONDS:-60}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/korvana-ccache}
# The build trees share compiled objects wherever the compile lines agree.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CTEST_OUTPUT_ON_FAILURE=1
CI_MINUTES=${KORVANA_CI_MINUTES:-90}
# Left for CI's own steps (checkout, setup) after the last stage.
DEADLINE=$((T0 + CI_MINUTES * 60 - 120))

TIMES=()
summary() {
  local rc=$? total
  # A failed run stops the background Windows cross-build too.
  if [ -n "${BG_PID:-}" ] && kill -0 "$BG_PID" 2>/dev/null; then kill -- -"$BG_PID" 2>/dev/null || true; fi
  total=$(($(date +%s) - T0))
  echo
  echo "==== Stage times ($JOBS jobs, $(nproc) cores)"
  printf '  %-58s %8s\n' stage "min:s"
  local row
  for row in "${TIMES[@]}"; do
    printf '  %-58s %5d:%02d\n' "${row%%|*}" $((${row#*|} / 60)) $((${row#*|} % 60))
  done
  printf '  %-58s %5d:%02d\n' "whole run (setup included)" $((total / 60)) $((total % 60))
  if [ "$total" -gt $((CI_MINUTES * 30)) ]; then
    echo "  note: the run took more than half of the ${CI_MINUTES}-minute CI limit"
  fi
  [ "$rc" -eq 0 ] && echo "==== PASS" || echo "==== FAIL (exit $rc)"
}
trap summary EXIT

# stage NAME FUNCTION: runs FUNCTION (a function of this script) in its own
# shell, stopped when the run's deadline comes; records its time.
stage() {
  local name=$1 fn=$2 start left rc=0
  start=$(date +%s)
  left=$((DEADLINE - start))
  echo
  echo "==== $name ($(date +%H:%M:%S))"
  if [ "$left" -le 0 ]; then
    echo "FAIL: no time left for \"$name\": the run has used its ${CI_MINUTES}-minute CI budget" >&2
    TIMES+=("$name (not started: out of time)|0")
    exit 1
  fi
  timeout --kill-after=30 "$left" bash -c "set -euo pipefail; $fn" || rc=$?
  TIMES+=("$name|$(($(date +%s) - start))")
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "FAIL: \"$name\" did not finish within the ${CI_MINUTES}-minute CI budget (stopped after" \
      "$(($(date +%s) - start)) s, $(($(date +%s) - T0)) s into the run): this machine ($(nproc) cores)" \
      "is too slow for the run as it stands" >&2
    exit 1
  fi
  [ "$rc" -eq 0 ] || exit "$rc"
}

# configure DIR ARGS...: configures a build tree; new trees use Ninja (CPack
# then installs without building every target first).
configure() {
  local dir=$1
  shift
  local gen=()
  [ -f "$dir/CMakeCache.txt" ] || gen=(-G Ninja)
  cmake "${gen[@]}" -S . -B "$dir" "$@" >/dev/null
}
# The ordinary build keeps -O2 but carries line tables only (-g1): the same
# code and warnings as -O2 -g (debug info does not change code generation),
# about a quarter less compile time; the package strips it anyway.
configure_ordinary() {
  configure build $UNITY_FLAGS -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANA_TESTS=ON -DKORVANA_BENCHMARKS=ON \
    -DKORVANA_WERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
}

# Every build here is a unity build, each library's and test's sources eight
# to a compilation: the heavy shared headers (json, spdlog, cpp-httplib,
# gtest) are then compiled and optimised once per eight files instead of once
# per file, about a third less CPU. (A developer's build compiles file by
# file, the CMake default, and so still finds a file that lacks an include
# of its own.)
UNITY=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8)
export UNITY_FLAGS="${UNITY[*]}"
asan() {
  configure build-asan $UNITY_FLAGS -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANA_SANITIZE=address,undefined \
    -DKORVANA_BENCHMARKS=OFF -DKORVANA_WERROR=ON -DKORVANA_TEST_LABELS= -DKORVANA_TEST_EXCLUDE_LABELS=nosan
  cmake --build build-asan -j"$JOBS" --target korvana_selected_tests
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j"$JOBS" -LE nosan
}
tsan() {
  configure build-tsan $UNITY_FLAGS -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANA_SANITIZE=thread \
    -DKORVANA_BENCHMARKS=OFF -DKORVANA_WERROR=ON -DKORVANA_TEST_LABELS=concurrency \
    -DKORVANA_TEST_EXCLUDE_LABELS=nosan
  cmake --build build-tsan -j"$JOBS" --target korvana_selected_tests
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp" \
    ctest --test-dir build-tsan -j"$JOBS" -L concurrency -LE nosan
}
fuzz() {
  CC=clang-14 CXX=clang++-14 configure build-fuzz $UNITY_FLAGS -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVANA_FUZZ=ON -DKORVANA_TESTS=OFF -DKORVANA_BENCHMARKS=OFF
  cmake --build build-fuzz -j"$JOBS" --target korvana_fuzzers
  bash scripts/fuzz.sh build-fuzz "$FUZZ_SECONDS"
}
# The Debian package is built from the ordinary build's agent and updater,
# installed with dpkg, started the way its user unit starts it, checked and
# removed; the next stage builds the rest of the ordinary build.
package() {
  configure_ordinary
  KORVANA_PACKAGE_REUSE_BUILD=1 bash packaging/test_package.sh "$ROOT/build"
}
ordinary() {
  configure_ordinary
  cmake --build build -j"$JOBS"
}
# The Windows agent: cross-built, its tests and the agent itself under wine
# (the agent against this build's fake SEFAZ).
windows() {
  LINUX_BUILD=build KORVANA_WERROR=ON KORVANA_UNITY_BUILD=ON bash scripts/test_windows.sh build-windows
}
suite() {
  ctest --test-dir build -j"$JOBS"
}
export -f configure configure_ordinary asan tsan fuzz package ordinary windows suite

# The Windows cross-build (scripts/build_windows.sh: the libraries, cached
# under HOME, then the agent, the updater, the Windows tests and the
# installer) needs nothing of the other stages: it runs from the start in
# the background at the lowest CPU priority, taking the time the other
# stages leave idle (tests waiting on servers and processes); the Windows
# stage first waits for it.
# (A process group of its own, so that a failed run can stop all of it, but
# the same session: where the kernel groups CPU time by session (autogroup),
# a session of its own would get an equal share whatever its priority.)
BG_PID=
if [ "${SKIP_WINDOWS:-0}" != 1 ]; then
  mkdir -p build-windows
  set -m
  KORVANA_WERROR=ON KORVANA_UNITY_BUILD=ON nice -n 19 bash scripts/build_windows.sh build-windows \
    >build-windows/background.log 2>&1 &
  BG_PID=$!
  set +m
fi
windows_build_wait() {
  local start rc=0 name="Windows cross-build (background since the start): wait"
  start=$(date +%s)
  echo
  echo "==== $name ($(date +%H:%M:%S))"
  while kill -0 "$BG_PID" 2>/dev/null; do
    if [ "$(date +%s)" -ge "$DEADLINE" ]; then
      TIMES+=("$name|$(($(date +%s) - start))")
      echo "FAIL: the Windows cross-build did not finish within the ${CI_MINUTES}-minute CI budget" >&2
      exit 1
    fi
    sleep 2
  done
  wait "$BG_PID" || rc=$?
  TIMES+=("$name|$(($(date +%s) - start))")
  if [ "$rc" -ne 0 ]; then
    tail -60 build-windows/background.log >&2
    echo "FAIL: scripts/build_windows.sh (exit $rc; build-windows/background.log)" >&2
    exit "$rc"
  fi
  echo "Windows cross-build: $(grep -c '' build-windows/background.log) lines of output in build-windows/background.log"
}

if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  stage "AddressSanitizer + UndefinedBehaviorSanitizer build and tests" asan
  stage "ThreadSanitizer build and concurrency tests" tsan
else
  TIMES+=("Sanitizer stages (skipped: SKIP_SANITIZERS=1)|0")
fi
if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  stage "Fuzz targets, ${FUZZ_SECONDS}s each" fuzz
else
  TIMES+=("Fuzz targets (skipped: SKIP_FUZZ=1)|0")
fi
if [ "$(id -u)" -eq 0 ] && [ "${SKIP_PACKAGE:-0}" != 1 ]; then
  stage "Debian package: build, install, start, check, remove" package
elif [ "${SKIP_PACKAGE:-0}" = 1 ]; then
  echo "Debian package test skipped (SKIP_PACKAGE=1)"
  TIMES+=("Debian package test (skipped: SKIP_PACKAGE=1)|0")
else
  echo "Debian package test skipped (needs root)"
  TIMES+=("Debian package test (skipped: needs root)|0")
fi
stage "Build" ordinary
if [ "${SKIP_WINDOWS:-0}" != 1 ]; then
  windows_build_wait
  stage "Windows: cross-build, tests and agent under wine" windows
else
  TIMES+=("Windows stage (skipped: SKIP_WINDOWS=1)|0")
fi
stage "Full test suite" suite
