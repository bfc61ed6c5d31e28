#!/usr/bin/env bash
# Installs what is missing, builds, and runs the built-in example: a simulated call through a room.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh core
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j"$(nproc)"
build/echocancel demo "${1:-out/demo}"
