#!/usr/bin/env bash
# The DLLs from a host built with the platform's own C++ ABI, out of the release archive
# (windows/make_zip.sh): windows/platform_host is compiled by clang for i686-pc-windows-msvc and
# x86_64-pc-windows-msvc and linked by lld-link, without SDK or runtime (KERNEL32's import library
# made by llvm-dlltool from a .def), against the archive's header. Under Wine it loads each
# echocancel.dll with LoadLibraryA, and a second build links echocancel.lib; both check every
# operation's results and the stack pointer, process a generated call at both rates and must write
# what the Linux library writes. The control library must pass the host's checks when built with the
# platform's convention for member functions and fail them when built with another.
# Usage: run_platform_host_test.sh SOURCE_DIR WORK_DIR NATIVE_LIBRARY NATIVE_HOST
set -euo pipefail
src=$1 work=$2 nativeLib=$3 nativeHost=$4
source "$(dirname "${BASH_SOURCE[0]}")/wine_common.sh"
RequireCrossTools
for tool in clang lld-link llvm-dlltool llvm-readobj; do
  command -v $tool > /dev/null || skip "$tool not found (scripts/install-deps.sh windows installs clang, lld, llvm)"
done

declare -A TARGET=([win32]=i686-pc-windows-msvc [win64]=x86_64-pc-windows-msvc)
declare -A MACHINE=([win32]=i386 [win64]=i386:x86-64)
hostSrc=$src/windows/platform_host

# ---- The release archive, which the hosts are built from ------------------------------------------
CrossBuild win32
CrossBuild win64
"$src/windows/make_zip.sh" "$work/win32" "$work/win64" "$work/echocancel-windows.zip"
rm -rf "$work/zip" && python3 -m zipfile -e "$work/echocancel-windows.zip" "$work/zip"
release=$(echo "$work"/zip/echocancel-*-windows)
(cd "$release" && find . -type f | LC_ALL=C sort) > "$work/zip-contents.txt"
diff - "$work/zip-contents.txt" <<'LIST' || fail "the release archive does not hold what it should"
./LICENSE
./README.txt
./example/example_host.cpp
./include/AECLIB.h
./include/echocancel.h
./win32/echocancel.def
./win32/echocancel.dll
./win32/echocancel.lib
./win32/libechocancel.dll.a
./win64/echocancel.def
./win64/echocancel.dll
./win64/echocancel.lib
./win64/libechocancel.dll.a
LIST
for arch in win32 win64; do
  debug=$("${TRIPLET[$arch]}-objdump" -h "$release/$arch/echocancel.dll" | grep -c ' \.debug' || true)
  [ "$debug" -eq 0 ] || fail "$arch: the archive's echocancel.dll keeps $debug debug sections"
done
echo "release archive $(basename "$release").zip: both DLLs (stripped), import libraries, .def, headers, example, README, licence"

# ---- The hosts and the control libraries -------------------------------------------------------------
for arch in win32 win64; do
  out=$work/platform-$arch
  rm -rf "$out" && mkdir -p "$out"
  # 32-bit names carry their stdcall decorations, which -k keeps out of the imported names.
  if [ $arch = win32 ]; then
    cp "$hostSrc/kernel32.def" "$out/kernel32.def"
    llvm-dlltool -m ${MACHINE[$arch]} -k -d "$out/kernel32.def" -l "$out/kernel32.lib"
  else
    sed 's/@[0-9]*$//' "$hostSrc/kernel32.def" > "$out/kernel32.def"
    llvm-dlltool -m ${MACHINE[$arch]} -d "$out/kernel32.def" -l "$out/kernel32.lib"
  fi
  flags=(--target=${TARGET[$arch]} -std=c++20 -O2 -Wall -Wextra -Werror -ffreestanding -fno-exceptions -fno-rtti
         -fno-omit-frame-pointer -mno-stack-arg-probe -msse2 -I"$release/include")
  link=(lld-link /nologo /nodefaultlib)
  clang "${flags[@]}" -c "$hostSrc/platform_host.cpp" -o "$out/platform_host.obj"
  "${link[@]}" /entry:HostEntry /subsystem:console /out:"$out/platform_host.exe" "$out/platform_host.obj" "$out/kernel32.lib"
  # The import-linked host finds the DLL beside itself, as an installed application does.
  clang "${flags[@]}" -DPLATFORM_HOST_IMPORT -c "$hostSrc/platform_host.cpp" -o "$out/platform_host_import.obj"
  "${link[@]}" /entry:HostEntry /subsystem:console /out:"$out/platform_host_import.exe" "$out/platform_host_import.obj" \
    "$out/kernel32.lib" "$release/$arch/echocancel.lib"
  cp "$release/$arch/echocancel.dll" "$out/"
  for convention in right wrong; do
    defines=()
    [ $convention = wrong ] && defines=(-DCONVENTION_WRONG)
    clang "${flags[@]}" "${defines[@]}" -c "$hostSrc/convention_control.cpp" -o "$out/convention_$convention.obj"
    "${link[@]}" /dll /noentry /out:"$out/convention_$convention.dll" "$out/convention_$convention.obj"
  done
  # Nothing but KERNEL32: no C or C++ runtime came in.
  imports=$(llvm-readobj --coff-imports "$out/platform_host.exe" | sed -n 's/^[[:space:]]*Name: //p' | sort -u | tr '\n' ' ')
  [ "$imports" = "KERNEL32.dll " ] || fail "$arch: the platform host imports $imports"
  echo "$arch: platform host built by clang for ${TARGET[$arch]} and lld-link; imports only KERNEL32.dll"
done

SetUpWinePrefix

# ---- The generated call: Linux library, both DLLs loaded and import-linked ---------------------------
data=$work/platform-data
mkdir -p "$data"
for rate in 8000 16000; do
  "$nativeHost" generate $rate 20 "$data/far-$rate.pcm" "$data/near-$rate.pcm"
  "$nativeHost" run "$nativeLib" $rate "$data/far-$rate.pcm" "$data/near-$rate.pcm" "$data/out-linux-$rate.pcm" \
    > "$data/linux-$rate.txt" || { cat "$data/linux-$rate.txt"; fail "native run at $rate Hz"; }
  want=$(grep '^processed ' "$data/linux-$rate.txt")
  for arch in win32 win64; do
    out=$work/platform-$arch
    files=("$(winpath "$data/far-$rate.pcm")" "$(winpath "$data/near-$rate.pcm")")
    for host in platform_host platform_host_import; do
      result=$data/$host-$arch-$rate
      args=()
      [ $host = platform_host ] && args=("$(winpath "$out/echocancel.dll")")
      runwine "$out/$host.exe" "${args[@]}" $rate "${files[@]}" "$(winpath "$result.pcm")" | tr -d '\r' > "$result.txt" ||
        { cat "$result.txt"; fail "$arch $host at $rate Hz"; }
      sed "s/^/$arch $host: /" "$result.txt"
      cmp "$data/out-linux-$rate.pcm" "$result.pcm" || fail "$arch $host: output at $rate Hz differs from the Linux library's"
      got=$(grep '^processed ' "$result.txt")
      [ "$got" = "$want" ] || fail "$arch $host: '$got', the Linux library: '$want'"
    done
    echo "$arch: output and filter energy at $rate Hz identical with the Linux library's"
  done
done

# ---- The archive's example host, built from the archive alone as its README says ----------------------
exampleDir=$work/example
rm -rf "$exampleDir" && mkdir -p "$exampleDir"
g++ -std=c++17 -O2 -Wall -Wextra -Werror -I"$release/include" "$release/example/example_host.cpp" "$nativeLib" \
  -Wl,-rpath,"$(dirname "$nativeLib")" -o "$exampleDir/example_host" || fail "the example host does not build on Linux"
for arch in win32 win64; do
  mkdir -p "$exampleDir/$arch"
  "${TRIPLET[$arch]}-g++-posix" -O2 -Wall -Wextra -Werror -I"$release/include" "$release/example/example_host.cpp" \
    "$release/$arch/libechocancel.dll.a" -static-libgcc -static-libstdc++ -o "$exampleDir/$arch/example_host.exe" ||
    fail "$arch: the example host does not build with MinGW from the archive's README"
  cp "$release/$arch/echocancel.dll" "$exampleDir/$arch/"
done
for rate in 8000 16000; do
  "$exampleDir/example_host" $rate 120 "$data/far-$rate.pcm" "$data/near-$rate.pcm" "$exampleDir/out-linux-$rate.raw" \
    > "$exampleDir/linux-$rate.txt" || fail "the example host at $rate Hz on Linux"
  for arch in win32 win64; do
    runwine "$exampleDir/$arch/example_host.exe" $rate 120 "$(winpath "$data/far-$rate.pcm")" "$(winpath "$data/near-$rate.pcm")" \
      "$(winpath "$exampleDir/out-$arch-$rate.raw")" | tr -d '\r' > "$exampleDir/$arch-$rate.txt" || fail "$arch: the example host at $rate Hz"
    cmp "$exampleDir/out-linux-$rate.raw" "$exampleDir/out-$arch-$rate.raw" || fail "$arch: the example's output at $rate Hz differs from Linux"
    diff "$exampleDir/linux-$rate.txt" "$exampleDir/$arch-$rate.txt" || fail "$arch: the example reports other figures than on Linux"
  done
  echo "example host from the archive at $rate Hz: $(cat "$exampleDir/linux-$rate.txt"), the same bits on win32, win64 and Linux"
done

# ---- The control: the same host must notice a library with the wrong member convention -------------
for arch in win32 win64; do
  out=$work/platform-$arch
  files=("$(winpath "$data/far-8000.pcm")" "$(winpath "$data/near-8000.pcm")" "$(winpath "$data/control-$arch.pcm")")
  runwine "$out/platform_host.exe" "$(winpath "$out/convention_right.dll")" 8000 "${files[@]}" | tr -d '\r' \
    > "$data/control-right-$arch.txt" || { cat "$data/control-right-$arch.txt"; fail "$arch: the control library with the platform's convention fails the host's checks"; }
  set +e
  runwine "$out/platform_host.exe" "$(winpath "$out/convention_wrong.dll")" 8000 "${files[@]}" | tr -d '\r' \
    > "$data/control-wrong-$arch.txt"
  code=${PIPESTATUS[0]}
  set -e
  [ "$code" -eq 1 ] && grep -q '^platform host: FAILED: ' "$data/control-wrong-$arch.txt" ||
    { cat "$data/control-wrong-$arch.txt"; fail "$arch: the host did not notice the wrong convention (exit code $code)"; }
  echo "$arch: control with the platform's convention passes; with the wrong one the host says: $(sed -n 's/^platform host: FAILED: //p' "$data/control-wrong-$arch.txt")"
done
