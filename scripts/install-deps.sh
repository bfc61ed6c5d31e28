#!/usr/bin/env bash
# Installs the Debian packages the project needs. Groups: core (default), bench, browser, windows,
# fuzz, python, packaging, live, i686, tools (sox and ffmpeg, which the pipe tests put on either
# side of the tool), coverage, arm64, all (every group but coverage). Already-installed
# packages are left alone.
set -euo pipefail

declare -A GROUP=(
  [core]="build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev libsndfile1-dev libfftw3-dev libcli11-dev nlohmann-json3-dev libsoxr-dev help2man"
  [bench]="libbenchmark-dev libsamplerate0-dev libspeexdsp-dev libwebrtc-audio-processing-dev"
  [browser]="chromium libpng-dev"
  [windows]="g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 wine wine64 wine32:i386 clang lld llvm zip"
  [fuzz]="clang libclang-rt-14-dev"
  [packaging]="dpkg-dev debhelper dh-python lintian fakeroot help2man"
  [python]="python3-dev python3-pybind11 python3-numpy python3-pytest python3-setuptools python3-wheel python3-pip python3-venv python3-distributed"
  [i686]="g++-multilib libgtest-dev:i386"
  [coverage]="gcovr"
  [tools]="sox ffmpeg bsdutils"
  # The ARM64 cross build run under emulation (cmake/aarch64-linux-gnu.cmake): clang aimed at
  # aarch64-linux-gnu on Debian's cross libraries, qemu-user, the arm64 multiarch libraries and their C
  # library; Debian's cross GCC is added below where it can be.
  [arm64]="clang lld binutils-aarch64-linux-gnu libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross qemu-user libc6:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libsndfile1-dev:arm64 libfftw3-dev:arm64 libsoxr-dev:arm64 libcli11-dev nlohmann-json3-dev pkgconf:arm64"
  [live]="pipewire pipewire-bin libspa-0.2-dev libpipewire-0.3-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good"
)

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(core)
[ "${groups[0]}" = all ] && groups=(core bench browser windows fuzz python packaging live i686 tools arm64)

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

packages=()
for g in "${groups[@]}"; do
  [ -n "${GROUP[$g]+x}" ] || { echo "install-deps: unknown group '$g' (core bench browser windows fuzz python packaging live i686 tools coverage arm64 all)" >&2; exit 2; }
  packages+=(${GROUP[$g]})
done
# Debian's cross GCC cannot be installed beside gcc-multilib (32-bit x86 builds): installing either
# removes the other. Where no multilib is installed or asked for, the toolchain file takes the cross GCC.
if printf '%s\n' "${packages[@]}" | grep -qx libgtest-dev:arm64 && ! printf '%s\n' "${packages[@]}" | grep -q multilib &&
   ! dpkg-query -W -f='${Status}' gcc-multilib 2>/dev/null | grep -q "install ok installed"; then
  packages+=(g++-aarch64-linux-gnu)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

for arch in i386 arm64; do
  if printf '%s\n' "${missing[@]}" | grep -q ":$arch\$" && ! dpkg --print-foreign-architectures | grep -qx $arch; then
    $SUDO dpkg --add-architecture $arch
  fi
done
# apt is shared with other builds on the machine: wait for its lock instead of failing.
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
