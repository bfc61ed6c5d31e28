#!/usr/bin/env bash
# Installs what the tests need and is missing, builds everything, the benchmarks included (compiled
# here, never run), and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh all
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DECHOCANCEL_BUILD_BENCH=ON -DECHOCANCEL_WERROR=ON > /dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
# Which processor levels the pinned calls and the level-by-level tests were checked at on this machine
# (the 32-bit build's lines marked i686), and which levels it lacks.
grep -h '^\[  LEVELS  \]' build/Testing/Temporary/LastTest.log | sort -u || true
