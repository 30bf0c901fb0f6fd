#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the
# sanitizer builds (AddressSanitizer + UndefinedBehaviorSanitizer over every
# test, ThreadSanitizer over the concurrency tests), the fuzz targets for a
# bounded time, the Debian package test (as root), the ordinary build, the
# Windows agent cross-built and tested under wine, and last the full suite of
# the ordinary build.
#   FUZZ_SECONDS  seconds per fuzz target (default 60)
#   SKIP_SANITIZERS=1, SKIP_FUZZ=1, SKIP_PACKAGE=1, SKIP_WINDOWS=1  for a quicker local run
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/setup.sh
JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/korvana-ccache}
export CTEST_OUTPUT_ON_FAILURE=1
step() { echo; echo "==== $* ($(date +%H:%M:%S))"; }

if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  step "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANA_SANITIZE=address,undefined \
    -DKORVANA_BENCHMARKS=OFF -DKORVANA_WERROR=ON >/dev/null
  cmake --build build-asan -j"$JOBS"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j"$JOBS" -LE nosan

  step "ThreadSanitizer build and concurrency tests"
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANA_SANITIZE=thread \
    -DKORVANA_BENCHMARKS=OFF -DKORVANA_WERROR=ON >/dev/null
  cmake --build build-tsan -j"$JOBS"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp" \
    ctest --test-dir build-tsan -j"$JOBS" -L concurrency -LE nosan
fi

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  step "Fuzz targets, ${FUZZ_SECONDS}s each"
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVANA_FUZZ=ON -DKORVANA_TESTS=OFF -DKORVANA_BENCHMARKS=OFF >/dev/null
  cmake --build build-fuzz -j"$JOBS"
  bash scripts/fuzz.sh build-fuzz "$FUZZ_SECONDS"
fi

# The Debian package is built, installed with dpkg, started the way its
# user unit starts it, checked and removed (needs root; skipped otherwise).
if [ "$(id -u)" -eq 0 ] && [ "${SKIP_PACKAGE:-0}" != 1 ]; then
  step "Debian package: build, install, start, check, remove"
  bash packaging/test_package.sh build-package
else
  echo "Debian package test skipped (needs root)"
fi

step "Build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANA_TESTS=ON -DKORVANA_BENCHMARKS=ON \
  -DKORVANA_WERROR=ON >/dev/null
cmake --build build -j"$JOBS"

# The Windows agent: cross-built, its tests and the agent itself under wine
# (the agent against this build's fake SEFAZ).
if [ "${SKIP_WINDOWS:-0}" != 1 ]; then
  step "Windows: cross-build, tests and agent under wine"
  JOBS=$JOBS LINUX_BUILD=build KORVANA_WERROR=ON bash scripts/test_windows.sh build-windows
fi

step "Full test suite"
ctest --test-dir build -j"$JOBS"

