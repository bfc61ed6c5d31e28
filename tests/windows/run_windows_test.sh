#!/usr/bin/env bash
# Cross-builds echocancel.dll for 32-bit and 64-bit Windows, checks exports and dependencies, runs the
# Windows test host under Wine at both rates and compares its output bit for bit with the native
# library's, and compares the runtimes' log and sin with the portable ones on the generators' arguments.
# Usage: run_windows_test.sh SOURCE_DIR WORK_DIR NATIVE_LIBRARY NATIVE_HOST NATIVE_MATH_CHECK
set -euo pipefail
src=$1 work=$2 nativeLib=$3 nativeHost=$4 nativeMath=$5
source "$(dirname "${BASH_SOURCE[0]}")/wine_common.sh"
RequireCrossTools

# ---- Cross builds, exports, dependencies ----------------------------------------------------------
for arch in win32 win64; do
  dir=$work/$arch
  CrossBuild $arch
  for f in echocancel.dll echocancel.lib libechocancel.dll.a echocancel.def echocancel_test_host.exe echocancel_import_host.exe \
           runtime_math_check.exe; do
    [ -f "$dir/$f" ] || fail "$arch: $f was not built"
  done

  "${TRIPLET[$arch]}-objdump" -p "$dir/echocancel.dll" > "$work/$arch-objdump.txt"
  # Exactly the functions of windows/echocancel.def, under their bare names (no leading underscore,
  # no @n); nothing of the library's own classes.
  sed -n '/^EXPORTS/,$p' "$src/windows/echocancel.def" | sed -n 's/^[[:space:]]\+\([A-Za-z_][A-Za-z0-9_]*\).*/\1/p' |
    sort > "$work/$arch-exports-wanted.txt"
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' "$work/$arch-objdump.txt" |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort > "$work/$arch-exports.txt"
  diff "$work/$arch-exports-wanted.txt" "$work/$arch-exports.txt" ||
    fail "$arch: the export table is not that of echocancel.def"
  # The version resource carries the project's version.
  grep -q "FileVersion.*$(sed -n 's/^project(echocancel VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")" \
       <(iconv -f UTF-16LE -t UTF-8 -c < "$dir/echocancel.dll" 2> /dev/null | tr -c '[:print:]' ' ' | tr -s ' ') ||
    fail "$arch: no VERSIONINFO resource with the project's version"
  # Nothing but system DLLs: the toolchain's runtimes are linked in.
  while read -r dll; do
    case "${dll,,}" in
      kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | ntdll.dll | api-ms-win-*) ;;
      *) fail "$arch: echocancel.dll depends on $dll" ;;
    esac
  done < <(sed -n 's/^[[:space:]]*DLL Name: //p' "$work/$arch-objdump.txt")
  # Doubles live in SSE2 registers: the library's own code may move values through the x87 stack
  # (function results on 32-bit) but never computes there.
  if [ $arch = win32 ]; then
    x87=$(find "$dir" -path '*echocancel_objects.dir*' -name '*.obj' -exec "${TRIPLET[$arch]}-objdump" -d {} + |
          grep -cE '[[:space:]]f(add|sub|subr|mul|div|divr|sqrt|sin|cos|sincos|yl2x|yl2xp1|2xm1|prem|prem1|scale|patan|ptan|rndint)[lps]?[[:space:]]' || true)
    [ "$x87" -eq 0 ] || fail "$arch: $x87 x87 arithmetic instructions in the library's objects"
  fi
  echo "$arch: echocancel.dll built; exports the $(wc -l < "$work/$arch-exports.txt") functions of echocancel.def; imports $(sed -n 's/^[[:space:]]*DLL Name: //p' "$work/$arch-objdump.txt" | tr '\n' ' ')"
done

# ---- Wine prefix of our own, headless ------------------------------------------------------------
SetUpWinePrefix

for arch in win32 win64; do
  runwine "$work/$arch/echocancel_import_host.exe" | tr -d '\r' | sed "s/^/$arch: /" ||
    fail "$arch: the host linked against echocancel.lib"
done

# ---- The same generated call through the native library and both DLLs ----------------------------
data=$work/data
mkdir -p "$data"
for rate in 8000 16000; do
  "$nativeHost" generate $rate 20 "$data/far-$rate.pcm" "$data/near-$rate.pcm"
  "$nativeHost" run "$nativeLib" $rate "$data/far-$rate.pcm" "$data/near-$rate.pcm" "$data/out-linux-$rate.pcm" ||
    fail "native run at $rate Hz"
  cmp -s "$data/near-$rate.pcm" "$data/out-linux-$rate.pcm" && fail "the native output at $rate Hz is the input unchanged"
  for arch in win32 win64; do
    dir=$work/$arch
    runwine "$dir/echocancel_test_host.exe" run "$(winpath "$dir/echocancel.dll")" $rate \
      "$(winpath "$data/far-$rate.pcm")" "$(winpath "$data/near-$rate.pcm")" "$(winpath "$data/out-$arch-$rate.pcm")" |
      tr -d '\r' | sed "s/^/$arch: /" || fail "$arch test host at $rate Hz"
    cmp "$data/out-linux-$rate.pcm" "$data/out-$arch-$rate.pcm" ||
      fail "$arch output at $rate Hz differs from the native library's"
    echo "$arch: output at $rate Hz is bit-identical with the native library's ($(stat -c %s "$data/out-$arch-$rate.pcm") bytes)"
  done
done

# ---- log and sin of the runtimes against the portable ones ---------------------------------------
"$nativeMath" ci "$data/math-linux.bin" > "$data/math-linux.txt"
sed 's/^/linux: /' "$data/math-linux.txt"
for arch in win32 win64; do
  runwine "$work/$arch/runtime_math_check.exe" ci "$(winpath "$data/math-$arch.bin")" | tr -d '\r' > "$data/math-$arch.txt" ||
    fail "$arch runtime_math_check"
  sed "s/^/$arch: /" "$data/math-$arch.txt"
  diff <(grep -o '^[a-z-]* arguments=[0-9]*\|portable-digest=[0-9a-f]*' "$data/math-linux.txt") \
       <(grep -o '^[a-z-]* arguments=[0-9]*\|portable-digest=[0-9a-f]*' "$data/math-$arch.txt") > /dev/null ||
    fail "$arch: the portable log or sin differs from the native build"
  "$nativeMath" compare "$data/math-linux.bin" "$data/math-$arch.bin" | sed "s/^/glibc vs $arch runtime: /"
done
echo "portable log and sin are bit-identical on linux, win32 and win64"
