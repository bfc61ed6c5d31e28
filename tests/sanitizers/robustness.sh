#!/usr/bin/env bash
# Sanitizer sub-builds and the bounded fuzz run, driven by the CTest tests of this folder.
#   robustness.sh build asan|tsan <source dir> <build dir>
#   robustness.sh fuzz <asan build dir> <seed corpus> <seconds> [target]
#   robustness.sh tsan-run <program>
set -euo pipefail

case "$1" in
build)
  kind=$2 src=$3 dir=$4
  case "$kind" in
  asan)
    # float-cast-overflow: a NaN or an out-of-range value converted to a 16-bit sample.
    # function and vptr stay recoverable only so that ubsan.supp can name the one deliberate host view.
    flags="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fsanitize-recover=function,vptr"
    flags+=" -fno-omit-frame-pointer"
    # The tool too, with its tests, which run the sanitized binary.
    targets=(echocancel_tests echocancel_fuzz echocancel_tool_fuzz echocancel_cli echocancel_cli_tests
             echocancel_batch_tests)
    extra=(-DECHOCANCEL_BUILD_FUZZ=ON -DECHOCANCEL_BUILD_TOOLS=ON -DECHOCANCEL_CHECK_BLOCK_SCRATCH=ON)
    ;;
  tsan)
    flags="-fsanitize=thread"
    targets=(echocancel_thread_tests)
    extra=(-DECHOCANCEL_BUILD_TOOLS=OFF)
    ;;
  *) echo "robustness.sh: unknown build '$kind'" >&2; exit 2 ;;
  esac
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
    -DECHOCANCEL_SANITIZER_BUILD="$kind" "${extra[@]}" > "$dir.configure.log"
  # At most eight compilers: the machine running the suite is usually shared.
  jobs=$(nproc)
  cmake --build "$dir" -j"$((jobs < 8 ? jobs : 8))" --target "${targets[@]}"
  ;;
fuzz)
  dir=$2 seeds=$3 seconds=$4 target=${5:-echocancel_fuzz}
  # New inputs go to a corpus in the build tree; the committed seeds are only read.
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  mkdir -p "$dir/$target-corpus" "$dir/fuzz-artifacts"
  exec "$dir/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/fuzz-artifacts/" "$dir/$target-corpus" "$seeds"
  ;;
tsan-run)
  # Without address-space randomisation where the system allows it: the thread sanitizer's fixed
  # memory layout does not fit the high-entropy layouts of recent kernels.
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    exec setarch "$(uname -m)" -R "$2"
  fi
  exec "$2"
  ;;
*)
  echo "usage: robustness.sh build asan|tsan <src> <dir> | fuzz <dir> <seeds> <seconds> [target] | tsan-run <program>" >&2
  exit 2
  ;;
esac
