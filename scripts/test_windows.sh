#!/usr/bin/env bash
# The Windows stages of CI: cross-builds Korvana.exe, updater.exe and the
# Windows tests (scripts/build_windows.sh), runs those tests under wine with
# CTest, then runs the Windows agent itself under wine against the fake SEFAZ
# (scripts/test_windows_agent.sh). Wine gets a fresh prefix made here, no
# debug output and no desktop integration, and runs in a private network
# namespace, so nothing of the host's wine or network takes part.
#   scripts/test_windows.sh [BUILD_DIR]     (default build-windows)
#   LINUX_BUILD=build  the Linux build holding tests/fake_sefaz/fake_sefaz
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-windows}
stage() { echo "---- windows: $* ($(date +%H:%M:%S))"; }
t0=$(date +%s)

stage "build"
bash scripts/build_windows.sh "$BUILD"
t1=$(date +%s)

stage "wine prefix"
export WINEPREFIX
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/korvana-wine.XXXXXX")
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d" WINEARCH=win64
trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
wineboot -i >/dev/null 2>&1
wineserver -w
t2=$(date +%s)

stage "tests under wine"
# A wineserver started outside the namespace would keep the host's network.
wineserver -k 2>/dev/null || true
unshare -n bash -c 'ip link set lo up && ctest --test-dir "$0" -j4 --output-on-failure; rc=$?; wineserver -k; exit $rc' "$BUILD"
t3=$(date +%s)

if [ -x scripts/test_windows_agent.sh ] || [ -f scripts/test_windows_agent.sh ]; then
  stage "agent under wine"
  unshare -n bash -c 'ip link set lo up && bash scripts/test_windows_agent.sh "$0"; rc=$?; wineserver -k; exit $rc' "$BUILD"
fi
t4=$(date +%s)
echo "windows stage times: build $((t1 - t0))s, prefix $((t2 - t1))s, tests $((t3 - t2))s, agent $((t4 - t3))s"
