#!/usr/bin/env bash
# Builds everything, the benchmarks included (compiled here, never run), and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DECHOCANCEL_BUILD_BENCH=ON > /dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
