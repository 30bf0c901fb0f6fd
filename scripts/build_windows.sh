#!/usr/bin/env bash
# Cross-builds the Windows agent on Debian: the static libraries (cached
# outside the clone by scripts/build_windows_deps.sh), then Korvana.exe,
# updater.exe and the Windows tests from the project's one CMakeLists, into
# BUILD_DIR (default build-windows). Optional: KORVANA_TESTS=OFF,
# KORVANA_WERROR=ON (warnings as errors, as CI builds).
#   scripts/build_windows.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-build-windows}
JOBS=${JOBS:-4}
PREFIX=$(bash scripts/build_windows_deps.sh | tail -1)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/korvana-ccache}
cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DKORVANA_WINDOWS_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
  -DKORVANA_TESTS="${KORVANA_TESTS:-ON}" -DKORVANA_BENCHMARKS=OFF \
  -DKORVANA_WERROR="${KORVANA_WERROR:-OFF}" >/dev/null
cmake --build "$BUILD" -j"$JOBS"
