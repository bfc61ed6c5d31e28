#!/usr/bin/env bash
# The Windows release archive: both DLLs (stripped of debug information) with their import libraries
# (echocancel.lib for the platform's linker, libechocancel.dll.a for MinGW) and the export list, the
# two headers, an example host, a README that says which file is for what, and the licence.
# Usage: windows/make_zip.sh WIN32_BUILD_DIR WIN64_BUILD_DIR OUTPUT.zip
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
win32=$1 win64=$2 output=$(realpath -m "$3")
version=$(sed -n 's/^project(echocancel VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
name=echocancel-$version-windows

command -v zip > /dev/null || { echo "make_zip: zip not found (scripts/install-deps.sh windows)" >&2; exit 1; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name/include" "$stage/$name/example" "$stage/$name/win32" "$stage/$name/win64"
cp "$src/LICENSE" "$stage/$name/"
# Windows line ends, so Notepad shows the README as it should.
sed 's/$/\r/' "$src/windows/zip_readme.txt" > "$stage/$name/README.txt"
cp "$src/windows/example/example_host.cpp" "$stage/$name/example/"
cp "$src/src/interface/AECLIB.h" "$src/src/interface/echocancel.h" "$stage/$name/include/"
declare -A TRIPLET=([win32]=i686-w64-mingw32 [win64]=x86_64-w64-mingw32)
for arch in win32 win64; do
  dir=$win32
  [ $arch = win64 ] && dir=$win64
  strip=${TRIPLET[$arch]}-strip
  command -v "$strip" > /dev/null || { echo "make_zip: $strip not found (scripts/install-deps.sh windows)" >&2; exit 1; }
  for f in echocancel.dll echocancel.lib libechocancel.dll.a echocancel.def; do
    [ -f "$dir/$f" ] || { echo "make_zip: $dir/$f missing" >&2; exit 1; }
    cp "$dir/$f" "$stage/$name/$arch/"
  done
  # Debug sections are for our own debugging, not for hosts: they would nearly triple the size.
  "$strip" --strip-unneeded "$stage/$name/$arch/echocancel.dll"
done
# The same inputs give the same archive: fixed times, sorted names, no extra attributes.
find "$stage/$name" -exec touch -h -d "@${SOURCE_DATE_EPOCH:-0}" {} +
rm -f "$output.tmp"
(cd "$stage" && find "$name" -type f | LC_ALL=C sort | zip -X -q "$output.tmp" -@)
mv "$output.tmp" "$output"
echo "$output: $(cd "$stage" && find "$name" -type f | wc -l) files"
