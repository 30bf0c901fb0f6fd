#!/usr/bin/env bash
# Cross-builds the Windows agent on Debian: the static libraries (cached
# outside the clone by scripts/build_windows_deps.sh), then Korvana.exe,
# updater.exe and the Windows tests from the project's one CMakeLists, into
# BUILD_DIR (default build-windows), and the installer
# BUILD_DIR/Korvana-Setup-<version>.exe (NSIS). Optional: KORVANA_TESTS=OFF;
# KORVANA_WERROR=ON (warnings as errors, as CI builds); KORVANA_UNITY_BUILD=ON
# (a unity build, eight sources to a compilation, as CI builds; unset, a tree
# keeps what it was configured with);
# KORVANA_TRUST_ANCHOR=release-public-key.pem (installed as
# update/trust_anchor.pem; without it installed agents accept no update).
#   scripts/build_windows.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-build-windows}
JOBS=${JOBS:-4}
PREFIX=$(bash scripts/build_windows_deps.sh | tail -1)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/korvana-ccache}
# New trees use Ninja; Release at -O2, as the Linux build (-O3, the
# default, compiles more slowly).
GEN=()
[ -f "$BUILD/CMakeCache.txt" ] || GEN=(-G Ninja)
cmake "${GEN[@]}" -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DKORVANA_WINDOWS_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DKORVANA_TESTS="${KORVANA_TESTS:-ON}" -DKORVANA_BENCHMARKS=OFF \
  -DKORVANA_WERROR="${KORVANA_WERROR:-OFF}" \
  ${KORVANA_UNITY_BUILD:+-DCMAKE_UNITY_BUILD="$KORVANA_UNITY_BUILD" -DCMAKE_UNITY_BUILD_BATCH_SIZE=8} \
  >/dev/null
cmake --build "$BUILD" -j"$JOBS"

# The installer: the programs and the resource folders, staged as installed.
VERSION=$(sed -n 's/^project(Korvana VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
BUILD_ABS=$(cd "$BUILD" && pwd)
STAGE=$BUILD_ABS/installer-stage
rm -rf "$STAGE"
mkdir -p "$STAGE/update"
cp "$BUILD/Korvana.exe" "$BUILD/updater.exe" "$STAGE/"
x86_64-w64-mingw32-strip "$STAGE/Korvana.exe" "$STAGE/updater.exe"
printf '%s' "$VERSION" >"$STAGE/version.txt"
cp -r templates data certs "$BUILD/tzdata" "$STAGE/"
mkdir -p "$STAGE/docs" && cp docs/openapi.json "$STAGE/docs/"
cp update/README "$STAGE/update/"
if [ -n "${KORVANA_TRUST_ANCHOR:-}" ]; then cp "$KORVANA_TRUST_ANCHOR" "$STAGE/update/trust_anchor.pem"; fi
# Written under a temporary name and renamed: a reader never sees half an installer.
SETUP=$BUILD_ABS/Korvana-Setup-$VERSION.exe
makensis -V2 -DVERSION="$VERSION" -DSTAGE="$STAGE" -DOUTFILE="$SETUP.tmp" packaging/windows/korvana.nsi
mv -f "$SETUP.tmp" "$SETUP"
