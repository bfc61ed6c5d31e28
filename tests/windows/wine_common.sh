# What the Wine tests share (sourced): the toolchains they need, the cross builds of both DLLs into
# $work/win32 and $work/win64, and a headless Wine prefix of their own in $work/wineprefix.
# The caller sets src and work.
SKIP=77

skip() { echo "SKIPPED: $*"; exit $SKIP; }
fail() { echo "FAILED: $*"; exit 1; }

declare -A TRIPLET=([win32]=i686-w64-mingw32 [win64]=x86_64-w64-mingw32)
declare -A TOOLCHAIN=([win32]=mingw-i686.cmake [win64]=mingw-x86_64.cmake)
declare -A LOADER=([win32]=/usr/lib/wine/wine [win64]=/usr/lib/wine/wine64)

RequireCrossTools() {
  local arch tool
  for arch in win32 win64; do
    for tool in g++-posix objdump; do
      command -v "${TRIPLET[$arch]}-$tool" > /dev/null ||
        skip "${TRIPLET[$arch]}-$tool not found (scripts/install-deps.sh windows installs the MinGW-w64 toolchains)"
    done
    [ -x "${LOADER[$arch]}" ] ||
      skip "the ${arch} Wine loader is not installed (scripts/install-deps.sh windows installs wine, wine64, wine32:i386)"
  done
  command -v wine > /dev/null || skip "wine not found (scripts/install-deps.sh windows)"
}

# Configures and builds the DLL of one architecture; a second call finds it built.
CrossBuild() {
  local arch=$1 dir=$work/$1 generator=()
  command -v ninja > /dev/null && generator=(-G Ninja)
  cmake -S "$src" -B "$dir" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/${TOOLCHAIN[$arch]}" \
        -DCMAKE_BUILD_TYPE=Release > "$work/$arch-configure.log" 2>&1 ||
    { cat "$work/$arch-configure.log"; fail "configuring the $arch cross build"; }
  cmake --build "$dir" -j"$(nproc)" > "$work/$arch-build.log" 2>&1 ||
    { tail -50 "$work/$arch-build.log"; fail "building the $arch DLL"; }
}

SetUpWinePrefix() {
  export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  # A prefix made while only the 32-bit Wine was installed has no syswow64 and cannot run 64-bit programs.
  if [ -d "$WINEPREFIX" ] && [ ! -d "$WINEPREFIX/drive_c/windows/syswow64" ]; then
    rm -rf "$WINEPREFIX"
  fi
  if [ ! -d "$WINEPREFIX/drive_c/windows/syswow64" ]; then
    wineboot -i < /dev/null > "$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; fail "creating the Wine prefix"; }
    wineserver -w
  fi
  trap 'wineserver -k > /dev/null 2>&1 || true' EXIT
}

winpath() { printf 'Z:%s' "${1//\//\\}"; }
runwine() { wine "$@" < /dev/null 2> "$work/wine-stderr.log" || { local rc=$?; cat "$work/wine-stderr.log"; return $rc; }; }
