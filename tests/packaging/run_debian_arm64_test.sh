#!/usr/bin/env bash
# Cross-builds the Debian arm64 packages of the library and the tool from debian/ in a copy of the
# source tree (dpkg-buildpackage -a arm64, with the profiles that leave out the Python module and the
# live plugins, which a cross build does not make), runs lintian on them (no errors allowed), checks
# what they hold, unpacks them into a scratch root and uses them under qemu-aarch64: the packaged
# tool's demo call, and a C program cross-built against the -dev package and run on the packaged shared
# library, must each equal this machine's x86 build bit for bit.
# Usage: run_debian_arm64_test.sh SOURCE_DIR WORK_DIR X86_TOOL X86_C_HOST
set -euo pipefail
src=$1 work=$2 x86Tool=$3 x86CHost=$4
SKIP=77
skip() { echo "SKIPPED: $*"; exit $SKIP; }
fail() { echo "FAILED: $*"; exit 1; }

for tool in dpkg-buildpackage dpkg-checkbuilddeps dpkg-deb lintian dh help2man qemu-aarch64; do
  command -v $tool > /dev/null || skip "$tool not found (scripts/install-deps.sh packaging arm64)"
done
dpkg --print-foreign-architectures | grep -qx arm64 || skip "arm64 is not a foreign architecture of dpkg (scripts/install-deps.sh arm64)"
if command -v aarch64-linux-gnu-gcc > /dev/null; then
  cc=(aarch64-linux-gnu-gcc)
elif command -v clang > /dev/null && [ -d /usr/lib/gcc-cross/aarch64-linux-gnu ]; then
  cc=(clang --target=aarch64-linux-gnu)
else
  skip "no aarch64-linux-gnu compiler (scripts/install-deps.sh arm64)"
fi
[ -e /lib/ld-linux-aarch64.so.1 ] || skip "no arm64 C library (scripts/install-deps.sh arm64)"
profiles=cross,nopython,pkg.echocancel.nolive
missing=$(cd "$src" && dpkg-checkbuilddeps -a arm64 -P"$profiles" 2>&1) ||
  skip "the arm64 build dependencies are not installed: ${missing#*: } (scripts/install-deps.sh arm64)"

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
packages=(libechocancel0 libechocancel-dev echocancel)

rm -rf "$work" && mkdir -p "$work/source/echocancel-$version"
tree=$work/source/echocancel-$version
if git -C "$src" rev-parse --show-toplevel > /dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done | tar --null -T - -cf -) | tar -C "$tree" -xf -
else
  tar -C "$src" --exclude='./build*' --exclude=./out --exclude=./.git --exclude=__pycache__ -cf - . | tar -C "$tree" -xf -
fi
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
# The build's own check runs the tool under qemu-user, which debian/rules finds.
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs noautodbgsym crossbuildcanrunhostbinaries" \
   dpkg-buildpackage -a arm64 -P"$profiles" -us -uc -b > "$work/dpkg-buildpackage.log" 2>&1) ||
  { tail -60 "$work/dpkg-buildpackage.log"; fail "dpkg-buildpackage -a arm64"; }
grep -q 'qemu-aarch64 .*echocancel demo' "$work/dpkg-buildpackage.log" || fail "the package build did not check the tool"
for p in "${packages[@]}"; do
  deb=$work/source/${p}_${version}_arm64.deb
  [ -f "$deb" ] || fail "$p was not built for arm64"
  [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "$p is not an arm64 package"
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$work/$p.contents"
done
for p in python3-echocancel pipewire-echocancel gstreamer1.0-echocancel; do
  [ -e "$work/source/${p}_${version}_arm64.deb" ] && fail "$p was built, which the profiles leave out"
done
echo "built ${packages[*]} $version for arm64"

lintian --tag-display-limit 0 "$work/source/echocancel_${version}_arm64.changes" > "$work/lintian.txt" 2>&1 || true
sed 's/^/lintian: /' "$work/lintian.txt" | grep -v 'running with root privileges' || true
grep -q '^E: ' "$work/lintian.txt" && fail "lintian reports errors"

expect() { grep -qx "$2" "$work/$1.contents" || fail "$1 lacks $2"; }
expect libechocancel0 "/usr/lib/aarch64-linux-gnu/libechocancel.so.0"
expect libechocancel-dev "/usr/lib/aarch64-linux-gnu/libechocancel.a"
expect libechocancel-dev "/usr/lib/aarch64-linux-gnu/pkgconfig/echocancel.pc"
expect echocancel /usr/bin/echocancel
expect echocancel /usr/share/man/man1/echocancel.1.gz
[ "$(dpkg-deb -f "$work/source/libechocancel-dev_${version}_arm64.deb" Depends)" = "libechocancel0 (= $version)" ] ||
  fail "libechocancel-dev does not depend on its exact libechocancel0"

root=$work/root
for p in "${packages[@]}"; do dpkg-deb -x "$work/source/${p}_${version}_arm64.deb" "$root"; done
file "$root/usr/bin/echocancel" | grep -q "ARM aarch64" || fail "the packaged tool is not an AArch64 program"
file -L "$root/usr/lib/aarch64-linux-gnu/libechocancel.so.0" | grep -q "ARM aarch64" || fail "the packaged library is not AArch64"
"$root/usr/bin/echocancel" --version > /dev/null 2>&1 && echo "note: this machine runs AArch64 programs directly"
run=(qemu-aarch64 "$root/usr/bin/echocancel")
"${run[@]}" --version | grep -q "processor level neon" || fail "the packaged tool does not run at the NEON level"
"${run[@]}" demo "$work/demo-arm64" -q || fail "echocancel demo from the arm64 packages"
"$x86Tool" demo "$work/demo-x86" -q
for f in far.wav near.wav out.wav; do
  cmp "$work/demo-x86/$f" "$work/demo-arm64/$f" || fail "the packaged arm64 tool's $f differs from the x86 tool's"
done
echo "the arm64 packages' tool gives the x86 tool's demo call bit for bit ($(stat -c %s "$work/demo-arm64/out.wav") bytes out.wav)"

# A C program on the packaged shared library, through the packaged .pc file (it finds its prefix from
# its own place). No arm64 libechocancel is installed here, so the program can load only this one.
libdir=$root/usr/lib/aarch64-linux-gnu
"$x86CHost" "$work/x86-c-host.raw" || fail "the x86 build's C host"
flags=$(PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --cflags --libs echocancel) || fail "pkg-config on the packaged echocancel.pc"
"${cc[@]}" -I"$src/tests/packaging" "$src/tests/packaging/consumer/consumer.c" -o "$work/c_shared" $flags ||
  fail "a C program cross-built on the packaged arm64 library"
qemu-aarch64 -E "LD_LIBRARY_PATH=$libdir" "$work/c_shared" "$work/c_shared.raw" || fail "the C program on the packaged arm64 library"
cmp "$work/x86-c-host.raw" "$work/c_shared.raw" || fail "the C program on the arm64 library differs from the x86 build's"
echo "a C program on the packaged arm64 library gives the x86 build's output bit for bit"
