#!/usr/bin/env bash
# Builds the Debian packages from debian/ in a copy of the source tree (dpkg-buildpackage -b), runs
# lintian on them (no errors allowed), checks that apt could install them here, unpacks them into a
# scratch root and uses them as a user would: `echocancel demo`, `import echocancel`, C programs
# built against the -dev package (shared through pkg-config, static through pkg-config --static, and
# a C-only CMake project), whose output must equal that of the build tree's C host, the GStreamer
# plugin found by gst-inspect-1.0 and the PipeWire backend loaded by a private PipeWire daemon.
# Usage: run_debian_test.sh SOURCE_DIR WORK_DIR BUILD_TREE_C_HOST
set -euo pipefail
src=$1 work=$2 cHost=$3
SKIP=77
skip() { echo "SKIPPED: $*"; exit $SKIP; }
fail() { echo "FAILED: $*"; exit 1; }

for tool in dpkg-buildpackage dpkg-deb lintian dh help2man apt-get pkg-config cc gst-inspect-1.0 pipewire pw-cli; do
  command -v $tool > /dev/null || skip "$tool not found (scripts/install-deps.sh packaging)"
done
[ -f /usr/share/perl5/Debian/Debhelper/Sequence/python3.pm ] || skip "dh-python not installed (scripts/install-deps.sh packaging)"
pkg-config --exists libspa-0.2 gstreamer-1.0 gstreamer-base-1.0 gstreamer-audio-1.0 ||
  skip "the SPA or GStreamer development files are missing (scripts/install-deps.sh live)"

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
[ "$version" = "$(sed -n 's/^project(echocancel VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")" ] ||
  fail "debian/changelog says $version, CMakeLists.txt another version"
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
packages=(libechocancel0 libechocancel-dev echocancel python3-echocancel pipewire-echocancel gstreamer1.0-echocancel)

# ---- The source tree as a release would hold it, and the build -------------------------------------
rm -rf "$work" && mkdir -p "$work/source/echocancel-$version"
tree=$work/source/echocancel-$version
if git -C "$src" rev-parse --show-toplevel > /dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done | tar --null -T - -cf -) | tar -C "$tree" -xf -
else
  tar -C "$src" --exclude='./build*' --exclude=./out --exclude=./.git --exclude=__pycache__ -cf - . | tar -C "$tree" -xf -
fi
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
# No debug-symbol packages: nothing here uses them, and making and compressing them doubles the time.
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs noautodbgsym" dpkg-buildpackage -us -uc -b > "$work/dpkg-buildpackage.log" 2>&1) ||
  { tail -60 "$work/dpkg-buildpackage.log"; fail "dpkg-buildpackage"; }
debs=()
for p in "${packages[@]}"; do
  deb=$work/source/${p}_${version}_${arch}.deb
  [ -f "$deb" ] || fail "$p was not built"
  debs+=("$deb")
  # Listed once to a file: grep -q on a pipe would stop dpkg-deb early and fail the pipeline.
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$work/$p.contents"
  grep -qx "/usr/share/doc/$p/copyright" "$work/$p.contents" || fail "$p carries no copyright file"
done
echo "built ${packages[*]} $version"

# ---- lintian: warnings are reported, errors fail ----------------------------------------------------
lintian --tag-display-limit 0 "$work/source/echocancel_${version}_${arch}.changes" > "$work/lintian.txt" 2>&1 || true
sed 's/^/lintian: /' "$work/lintian.txt" | grep -v 'running with root privileges' || true
if grep -q '^E: ' "$work/lintian.txt"; then
  fail "lintian reports errors"
fi

# ---- What the packages hold --------------------------------------------------------------------------
expect() { grep -qx "$2" "$work/$1.contents" || fail "$1 lacks $2"; }
expect libechocancel0 "/usr/lib/$multiarch/libechocancel.so.$version"
expect libechocancel0 "/usr/lib/$multiarch/libechocancel.so.0"
for f in include/echocancel/AECLIB.h include/echocancel/echocancel.h "lib/$multiarch/libechocancel.so" \
         "lib/$multiarch/libechocancel.a" "lib/$multiarch/pkgconfig/echocancel.pc" \
         "lib/$multiarch/cmake/echocancel/echocancelConfig.cmake"; do
  expect libechocancel-dev "/usr/$f"
done
expect echocancel /usr/bin/echocancel
expect echocancel /usr/share/man/man1/echocancel.1.gz
grep -Eq '^/usr/lib/python3/dist-packages/(echocancel/.*|echocancel\.)[^/]*\.so$' "$work/python3-echocancel.contents" ||
  fail "python3-echocancel lacks the module"
grep -q '/man/' "$work/libechocancel0.contents" && fail "libechocancel0 carries a man page"
[ "$(dpkg-deb -f "$work/source/libechocancel-dev_${version}_${arch}.deb" Depends)" = "libechocancel0 (= $version)" ] ||
  fail "libechocancel-dev does not depend on its exact libechocancel0"
# process_file and the cluster mode run the tool, so the module brings it along.
[[ "$(dpkg-deb -f "$work/source/python3-echocancel_${version}_${arch}.deb" Depends)" == *"echocancel (= $version)"* ]] ||
  fail "python3-echocancel does not depend on the tool it runs"

expect pipewire-echocancel "/usr/lib/$multiarch/spa-0.2/aec/libspa-aec-echocancel.so"
expect pipewire-echocancel /usr/share/doc/pipewire-echocancel/examples/echocancel.conf
expect gstreamer1.0-echocancel "/usr/lib/$multiarch/gstreamer-1.0/libgstechocancel.so"
# The plugins carry the library inside: a desktop install needs no libechocancel0.
for p in pipewire-echocancel gstreamer1.0-echocancel; do
  [[ "$(dpkg-deb -f "$work/source/${p}_${version}_${arch}.deb" Depends)" != *libechocancel0* ]] ||
    fail "$p depends on libechocancel0"
done

# Every dependency can be had: apt, simulating, installs all the packages on this system.
apt-get -s install "${debs[@]}" > "$work/apt-simulate.txt" 2>&1 || { cat "$work/apt-simulate.txt"; fail "apt cannot install the packages"; }

# ---- Unpacked into a scratch root, and used ----------------------------------------------------------
root=$work/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
libdir=$root/usr/lib/$multiarch

[[ "$("$root/usr/bin/echocancel" --version)" == *"$version"* ]] || fail "the packaged tool's --version"
"$root/usr/bin/echocancel" demo "$work/demo" > "$work/demo.txt" || { cat "$work/demo.txt"; fail "echocancel demo"; }
for f in far.wav near.wav out.wav; do [ -s "$work/demo/$f" ] || fail "echocancel demo wrote no $f"; done
echo "echocancel demo: $(grep -ci 'attenuation' "$work/demo.txt") attenuation lines, out.wav $(stat -c %s "$work/demo/out.wav") bytes"
grep -q '^\.SH' <(zcat "$root/usr/share/man/man1/echocancel.1.gz") || fail "the man page has no sections"

version_text=$(PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c \
  "import echocancel; print(echocancel.Canceller(16000).version)") || fail "import echocancel"
echo "python3 -c 'import echocancel': version '$version_text'"
# process_file runs the packaged tool it depends on, found on PATH as an installed system finds it.
attenuation=$(cd "$work" && PATH=$root/usr/bin:$PATH PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c \
  "import echocancel; print(echocancel.process_file('demo/far.wav', 'demo/near.wav', 'demo/py-out.wav')['summary']['attenuationDb'])") ||
  fail "echocancel.process_file with the packaged tool"
[ -s "$work/demo/py-out.wav" ] || fail "process_file wrote no output"
echo "echocancel.process_file with the packaged tool: attenuation $attenuation dB"

# C programs against the -dev package. The .pc file finds its prefix from its own place.
"$cHost" "$work/build-tree.raw" || fail "the build tree's C host"
export PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_LIBDIR=$libdir/pkgconfig
cc $(pkg-config --cflags echocancel) -I"$src/tests/packaging" "$src/tests/packaging/consumer/consumer.c" \
  -o "$work/c_shared" $(pkg-config --libs echocancel) || fail "a C program on the packaged shared library"
cc -static $(pkg-config --cflags echocancel) -I"$src/tests/packaging" "$src/tests/packaging/consumer/consumer.c" \
  -o "$work/c_static" $(pkg-config --static --libs echocancel) || fail "a static C program through pkg-config --static"
LD_LIBRARY_PATH=$libdir "$work/c_shared" "$work/c_shared.raw" || fail "the C program on the packaged library"
[[ "$(LD_LIBRARY_PATH=$libdir ldd "$work/c_shared")" == *"$libdir/libechocancel.so.0"* ]] || fail "the C program did not load the packaged library"
"$work/c_static" "$work/c_static.raw" || fail "the static C program"
generator=()
command -v ninja > /dev/null && generator=(-G Ninja)
cmake -S "$src/tests/packaging/consumer_c_only" -B "$work/cmake-c" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$root/usr" -DCALL_SIGNAL_DIR="$src/tests/packaging" > "$work/cmake-c.log" 2>&1 &&
  cmake --build "$work/cmake-c" >> "$work/cmake-c.log" 2>&1 || { cat "$work/cmake-c.log"; fail "a C-only CMake project on the package"; }
"$work/cmake-c/consumer_c_only_static" "$work/cmake_c.raw" || fail "the C-only CMake project's program"
for out in c_shared c_static cmake_c; do
  cmp "$work/build-tree.raw" "$work/$out.raw" || fail "$out: output differs from the build tree's"
done
echo "C programs on the packages (shared, static, CMake): output identical to the build tree's"

# ---- The live plugins from the scratch root ----------------------------------------------------------
# The shipped drop-in is the one the integration guide shows, apart from its opening comment.
conf=$root/usr/share/doc/pipewire-echocancel/examples/echocancel.conf
awk '/^### PipeWire/{p=1} p&&/^```$/{n++; if(n==2){exit}; next} p&&n==1' "$src/docs/integration.md" > "$work/doc-dropin.conf"
[ -s "$work/doc-dropin.conf" ] || fail "docs/integration.md shows no PipeWire drop-in"
sed '/^#/d' "$conf" | diff -u "$work/doc-dropin.conf" - || fail "the shipped echocancel.conf differs from docs/integration.md's"

gstdir=$root/usr/lib/$multiarch/gstreamer-1.0
for element in echocancelfar echocancelnear; do
  GST_PLUGIN_PATH=$gstdir GST_REGISTRY=$work/gst-registry.bin timeout 60 gst-inspect-1.0 "$element" > "$work/gst-$element.txt" 2>&1 ||
    { cat "$work/gst-$element.txt"; fail "gst-inspect-1.0 does not find $element in the packaged plugin"; }
  grep -q "$gstdir/libgstechocancel.so" "$work/gst-$element.txt" || fail "gst-inspect-1.0 found $element elsewhere"
done
grep -q 'S16LE' "$work/gst-echocancelnear.txt" || fail "echocancelnear does not show its S16LE caps"
echo "gst-inspect-1.0: echocancelfar and echocancelnear from the packaged plugin"

# A private daemon (own runtime and configuration folders, no D-Bus, no session manager) whose plugin
# folder holds PipeWire's own plugins and the packaged aec/: its pipewire.conf is a minimal graph,
# the shipped drop-in goes where a user puts it.
pw=$work/pipewire
unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR
spa_system=$(pkg-config --variable=plugindir libspa-0.2)
mkdir -p "$pw/runtime" "$pw/spa" "$pw/config/pipewire/pipewire.conf.d"
chmod 700 "$pw/runtime"
for sub in support audioconvert; do ln -s "$spa_system/$sub" "$pw/spa/$sub"; done
ln -s "$root/usr/lib/$multiarch/spa-0.2/aec" "$pw/spa/aec"
cat > "$pw/config/pipewire/pipewire.conf" <<'CONF'
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    support.dbus = false
    mem.mlock-all = false
    log.level = 3
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-spa-node-factory }
]
context.objects = [
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver priority.driver = 20000 } }
]
CONF
cp "$conf" "$pw/config/pipewire/pipewire.conf.d/echocancel.conf"
pw_env=(env -i "PATH=$PATH" "HOME=$pw" "XDG_RUNTIME_DIR=$pw/runtime" "PIPEWIRE_RUNTIME_DIR=$pw/runtime"
        "XDG_CONFIG_HOME=$pw/config" "SPA_PLUGIN_DIR=$pw/spa" "PIPEWIRE_REMOTE=pipewire-0")
"${pw_env[@]}" timeout 60 pipewire > "$pw/daemon.log" 2>&1 &
pw_pid=$!
stop_daemon() { kill "$pw_pid" 2> /dev/null || true; wait "$pw_pid" 2> /dev/null || true; }
trap stop_daemon EXIT
nodes=""
for _ in $(seq 100); do
  nodes=$("${pw_env[@]}" timeout 5 pw-cli ls Node 2> /dev/null || true)
  [[ "$nodes" == *echocancel-source* && "$nodes" == *echocancel-sink* ]] && break
  sleep 0.1
done
stop_daemon
trap - EXIT
[[ "$nodes" == *echocancel-source* && "$nodes" == *echocancel-sink* ]] ||
  { cat "$pw/daemon.log"; fail "PipeWire with the shipped drop-in shows no echo-cancelled source and sink"; }
grep -q 'echocancel: 16000 Hz mono' "$pw/daemon.log" || { cat "$pw/daemon.log"; fail "the packaged backend did not announce itself"; }
echo "pipewire with the shipped drop-in: the packaged backend makes echocancel-source and echocancel-sink"
