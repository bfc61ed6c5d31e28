#!/usr/bin/env bash
# Times the 32-bit Windows DLL (the delivery target) against the 64-bit one under Wine, at every
# processor level the machine runs, on the benchmark's speech call: ns per 10 ms frame at 8000 and
# 16000 Hz, the median of REPS runs interleaved (each run the median of three passes), and
# win32 over win64. Both DLLs must give the same output at every level: the digests are compared.
#
#   bench/wine_levels.sh [BUILD_ROOT [REPS [SECONDS]]]
#
# BUILD_ROOT (default build-wine-bench) receives the cross builds win32/ and win64/ and a Wine
# prefix of its own. BENCH_CPU=N pins the timed runs to core N (taskset), BUILD_CPUS=LIST the
# builds, JOBS the build's parallelism. Needs scripts/install-deps.sh windows.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
root=$(mkdir -p "${1:-build-wine-bench}" && cd "${1:-build-wine-bench}" && pwd)
reps=${2:-3} seconds=${3:-30}
work=$root
source "$src/tests/windows/wine_common.sh"
RequireCrossTools

pin() { if [ -n "${BENCH_CPU:-}" ]; then taskset -c "$BENCH_CPU" "$@"; else "$@"; fi; }
buildpin() { if [ -n "${BUILD_CPUS:-}" ]; then taskset -c "$BUILD_CPUS" "$@"; else "$@"; fi; }

for arch in win32 win64; do
  generator=()
  command -v ninja > /dev/null && generator=(-G Ninja)
  cmake -S "$src" -B "$root/$arch" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/${TOOLCHAIN[$arch]}" \
        -DCMAKE_BUILD_TYPE=Release > "$root/$arch-configure.log" 2>&1 ||
    { cat "$root/$arch-configure.log"; fail "configuring the $arch cross build"; }
  buildpin cmake --build "$root/$arch" -j"${JOBS:-$(nproc)}" --target echocancel_bench_host > "$root/$arch-build.log" 2>&1 ||
    { tail -50 "$root/$arch-build.log"; fail "building the $arch benchmark host"; }
done
SetUpWinePrefix

# The levels this processor runs (a level it lacks would silently run the detected one).
flags=$(grep -m1 '^flags' /proc/cpuinfo || true)
has() { for f in "$@"; do [[ " $flags " == *" $f "* ]] || return 1; done; }
levels=(baseline sse2)
has avx2 fma && levels+=(avx2)
has avx512f avx512bw avx512dq avx512vl && levels+=(avx512)

out=$root/runs.txt
: > "$out"
for ((rep = 1; rep <= reps; rep++)); do
  for level in "${levels[@]}"; do
    for arch in win32 win64; do
      ECHOCANCEL_PROCESSOR_LEVEL=$level pin wine "$root/$arch/echocancel_bench_host.exe" "$seconds" 3 < /dev/null \
        2> "$root/wine-stderr.log" | tr -d '\r' | sed "s/^/$arch /" >> "$out" ||
        { cat "$root/wine-stderr.log"; fail "$arch at $level"; }
    done
  done
done

echo "The speech call ($seconds s), ns per 10 ms frame under Wine, median of $reps interleaved runs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v levels="${levels[*]}" '
  { key = $2 " " $3; ns[$1, key, ++n[$1, key]] = $5; digest[$1, key] = $6; seen[$3] = 1 }
  function median(arch, key,   m, i, j, t, v) {
    m = n[arch, key]
    for (i = 1; i <= m; i++) v[i] = ns[arch, key, i]
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    return v[int((m + 1) / 2)]
  }
  END {
    split(levels, L, " ")
    printf "  %-9s %6s %12s %12s %13s  %s\n", "level", "rate", "win32 ns", "win64 ns", "win32/win64", "output"
    bad = 0
    for (i = 1; i in L; i++) for (rate = 8000; rate <= 16000; rate += 8000) {
      key = L[i] " " rate
      a = median("win32", key); b = median("win64", key)
      same = digest["win32", key] == digest["win64", key] && digest["win32", key] == digest["win32", "baseline " rate]
      if (!same) bad = 1
      printf "  %-9s %6d %12.0f %12.0f %12.2fx  %s\n", L[i], rate, a, b, a / b, same ? "same" : "DIFFERS"
    }
    exit bad
  }' "$out"
