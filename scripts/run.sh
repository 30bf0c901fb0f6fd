#!/usr/bin/env bash
# Installs what is missing, builds the agent and starts it from the build
# directory (working directory: ./station, created if missing).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANA_TESTS=OFF -DKORVANA_BENCHMARKS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target Korvana updater
mkdir -p -m 0700 station
cd station
exec ../build/Korvana
