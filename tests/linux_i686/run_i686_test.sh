#!/usr/bin/env bash
# Configures and builds the unit suite for 32-bit x86 Linux with cmake/linux-i686.cmake, checks that
# it is a 32-bit program, and runs it. Exit 77 (skipped) when the machine lacks the 32-bit compiler or
# GoogleTest (scripts/install-deps.sh i686).
#   run_i686_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build=$2

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '#include <gtest/gtest.h>\nTEST(A, B) {}\n' > "$probe/probe.cpp"
if ! g++ -m32 -msse2 -mfpmath=sse "$probe/probe.cpp" -o "$probe/probe" -lgtest -lgtest_main -pthread 2> "$probe/err"; then
  echo "linux-i686: no 32-bit g++ with GoogleTest here (scripts/install-deps.sh i686):" >&2
  head -n 3 "$probe/err" >&2
  exit 77
fi

cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/linux-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DECHOCANCEL_WERROR=ON -DECHOCANCEL_BUILD_TOOLS=OFF -DECHOCANCEL_BUILD_LIVE=OFF \
  -DECHOCANCEL_BUILD_PYTHON=OFF -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON > "$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" -j4 --target echocancel_tests

tests="$build/tests/echocancel_tests"
# ELF class 1 (32-bit) and machine 3 (x86).
[ "$(od -An -tx1 -j4 -N1 "$tests" | tr -d ' ')$(od -An -tx1 -j18 -N1 "$tests" | tr -d ' ')" = 0103 ] ||
  { echo "linux-i686: $tests is not a 32-bit x86 program" >&2; exit 1; }
"$tests" --gtest_brief=1 | sed 's/^\[  LEVELS  \] /[  LEVELS  ] i686: /'
