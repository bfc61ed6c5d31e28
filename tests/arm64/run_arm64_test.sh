#!/usr/bin/env bash
# Cross-builds the library, the tool and the unit suite for aarch64-linux-gnu (cmake/aarch64-linux-gnu.cmake)
# and runs them under qemu-aarch64: the unit suite with the process starting at the plain and at the
# NEON level (every test that walks the levels, the pinned whole-call digests among them, runs both in
# each), and the tool on the built-in example's recording at both levels, compared bit for bit with the
# output of this machine's tool.
# Usage: run_arm64_test.sh SOURCE_DIR WORK_DIR X86_TOOL
set -euo pipefail
src=$1 work=$2 x86Tool=$3
fail() { echo "arm64: $*" >&2; exit 1; }
skip() { echo "arm64: skipped, $* (scripts/install-deps.sh arm64)"; exit 77; }

command -v qemu-aarch64 > /dev/null || skip "no qemu-aarch64"
command -v aarch64-linux-gnu-g++ > /dev/null || { command -v clang++ > /dev/null && [ -d /usr/lib/gcc-cross/aarch64-linux-gnu ]; } ||
  skip "no aarch64-linux-gnu compiler"
for f in /usr/lib/aarch64-linux-gnu/libgtest.a /usr/lib/aarch64-linux-gnu/libsndfile.so /lib/ld-linux-aarch64.so.1; do
  [ -e "$f" ] || skip "no $f"
done

build=$work/build
mkdir -p "$work"
# Warnings are errors as in the x86 build; clang's unused-private-field, which GCC does not have, is
# left a warning.
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DECHOCANCEL_WERROR=ON -DECHOCANCEL_BUILD_LIVE=OFF \
  "-DCMAKE_CXX_FLAGS=-ffp-contract=off -Wno-error=unused-private-field" > "$work/configure.log" ||
  { cat "$work/configure.log"; fail "configure"; }
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
cmake --build "$build" -j"$jobs" --target echocancel_tests echocancel_cli > "$work/build.log" ||
  { tail -50 "$work/build.log"; fail "build"; }
file "$build/echocancel" | grep -q "ARM aarch64" || fail "the tool is not an AArch64 program"

# The unit binary in shards, both levels at once, so that the emulated suite takes about as long as its
# slowest test rather than the sum of its tests.
shards=$(( jobs / 2 )); [ "$shards" -lt 1 ] && shards=1
pids=()
for level in baseline neon; do
  for ((i = 0; i < shards; ++i)); do
    ECHOCANCEL_PROCESSOR_LEVEL=$level GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
      qemu-aarch64 "$build/tests/echocancel_tests" > "$work/unit-$level-$i.log" 2>&1 &
    pids+=($!)
  done
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for level in baseline neon; do
  failed=$(cat "$work"/unit-$level-*.log | grep -c '^\[  FAILED  \] [A-Za-z]' || true)
  passed=$(cat "$work"/unit-$level-*.log | sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\./\1/p' | awk '{n += $1} END {print n + 0}')
  echo "arm64: unit suite starting at $level: $passed passed, $failed failed"
  [ "$failed" -eq 0 ] || grep -h -B5 '^\[  FAILED  \]' "$work"/unit-$level-*.log | head -60
done
[ $status -eq 0 ] || fail "the unit suite under emulation"

# The example's recording, made by this machine's tool, processed by both tools at the room's delay
# (85 ms at both rates) and with the delay estimated by each tool.
data=$work/data
rm -rf "$data" && mkdir -p "$data"
for rate in 8000 16000; do
  "$x86Tool" demo "$data/demo-$rate" --rate $rate -q
  in=$data/demo-$rate
  "$x86Tool" process -q --far "$in/far.wav" --near "$in/near.wav" -o "$data/x86-$rate.wav" --delay 85
  for level in baseline neon; do
    ECHOCANCEL_PROCESSOR_LEVEL=$level qemu-aarch64 "$build/echocancel" --version | grep -q "processor level $level" ||
      fail "the tool under emulation does not run at $level"
    ECHOCANCEL_PROCESSOR_LEVEL=$level qemu-aarch64 "$build/echocancel" process -q --far "$in/far.wav" --near "$in/near.wav" \
      -o "$data/arm64-$level-$rate.wav" --delay 85 || fail "the tool under emulation at $level, $rate Hz"
    cmp "$data/x86-$rate.wav" "$data/arm64-$level-$rate.wav" || fail "the output at $level, $rate Hz differs from the x86 tool's"
    cmp -s "$in/near.wav" "$data/arm64-$level-$rate.wav" && fail "the output at $rate Hz is the input unchanged"
    echo "arm64: the tool at $level, $rate Hz gives the x86 tool's output bit for bit ($(stat -c %s "$data/arm64-$level-$rate.wav") bytes)"
  done
  "$x86Tool" process -q --far "$in/far.wav" --near "$in/near.wav" -o "$data/x86-auto-$rate.wav" --json "$data/x86-auto-$rate.json"
  qemu-aarch64 "$build/echocancel" process -q --far "$in/far.wav" --near "$in/near.wav" -o "$data/arm64-auto-$rate.wav" \
    --json "$data/arm64-auto-$rate.json" || fail "the tool under emulation, delay estimated, $rate Hz"
  cmp "$data/x86-auto-$rate.wav" "$data/arm64-auto-$rate.wav" || fail "the output with the delay estimated at $rate Hz differs"
  echo "arm64: with the delay estimated, $rate Hz, the output is the x86 tool's bit for bit"
done
