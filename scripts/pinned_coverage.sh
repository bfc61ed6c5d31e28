#!/usr/bin/env bash
# What of src/ the pinned whole calls alone reach (the pinned-output tests, which run every processor
# level this machine offers), measured with gcov through gcovr: lines and branches per file.
#   scripts/install-deps.sh coverage && scripts/pinned_coverage.sh [BUILD_DIR]
# BUILD_DIR (default build-coverage) ends up holding coverage.txt and coverage-branches.txt.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$source_dir/build-coverage}
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O0 --coverage" \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage \
  -DECHOCANCEL_BUILD_TOOLS=OFF -DECHOCANCEL_BUILD_LIVE=OFF > /dev/null
cmake --build "$build" -j6 --target echocancel_tests
find "$build" -name '*.gcda' -delete
"$build/tests/echocancel_tests" --gtest_filter='Pinned*'
report=(gcovr --root "$source_dir" --filter "$source_dir/src/" --object-directory "$build")
"${report[@]}" -o "$build/coverage.txt" 2> /dev/null
"${report[@]}" --branches -o "$build/coverage-branches.txt" 2> /dev/null
cat "$build/coverage.txt"
tail -n 2 "$build/coverage-branches.txt"
