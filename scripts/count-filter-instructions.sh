#!/usr/bin/env bash
# Instructions per adapting sample of the filter at each ARM64 level, counted under qemu-aarch64: the
# harness runs the sub-block at 2 and at 6 repeats with every executed instruction logged, and the
# difference over the 4 x 16 extra samples is what one sample costs (start-up cancels out).
#   scripts/count-filter-instructions.sh CROSS_BUILD_DIR    (a build with cmake/aarch64-linux-gnu.cmake)
set -euo pipefail
build=${1:?usage: count-filter-instructions.sh CROSS_BUILD_DIR}
cmake --build "$build" --target echocancel_filter_instructions > /dev/null
harness=$build/echocancel_filter_instructions
count() {  # LEVEL SUBBLOCKS: instructions executed
  qemu-aarch64 -singlestep -d nochain,exec -D /dev/stdout "$harness" "$1" "$2" 2> /dev/null | grep -c '^Trace'
}
declare -A perSample
for level in baseline neon; do
  low=$(count $level 2) high=$(count $level 6)
  perSample[$level]=$(( (high - low) / (4 * 16) ))
  echo "$level: ${perSample[$level]} instructions per adapting sample (512 taps)"
done
awk -v p="${perSample[baseline]}" -v n="${perSample[neon]}" 'BEGIN { printf "neon executes %.2fx fewer than the plain form\n", p / n }'
