# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu toolchain, run under qemu-aarch64:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The compiler is Debian's cross GCC (g++-aarch64-linux-gnu) where it is installed, otherwise clang
# aimed at the same target, on the same cross libraries (libstdc++-12-dev-arm64-cross and the arm64
# multiarch packages): Debian's cross GCC cannot be installed beside gcc-multilib, which 32-bit x86
# builds need. Both keep the arithmetic of the x86 builds (cmake/arithmetic.cmake): no contraction of
# multiply and add, which GCC and clang both otherwise do on ARM.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ECHOCANCEL_TRIPLET aarch64-linux-gnu)

find_program(ECHOCANCEL_CROSS_GXX NAMES ${ECHOCANCEL_TRIPLET}-g++)
find_program(ECHOCANCEL_CROSS_GCC NAMES ${ECHOCANCEL_TRIPLET}-gcc)
if(ECHOCANCEL_CROSS_GXX AND ECHOCANCEL_CROSS_GCC)
  set(CMAKE_C_COMPILER ${ECHOCANCEL_CROSS_GCC})
  set(CMAKE_CXX_COMPILER ${ECHOCANCEL_CROSS_GXX})
else()
  find_program(ECHOCANCEL_CLANG NAMES clang clang-16 clang-15 clang-14 REQUIRED)
  find_program(ECHOCANCEL_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14 REQUIRED)
  set(CMAKE_C_COMPILER ${ECHOCANCEL_CLANG})
  set(CMAKE_CXX_COMPILER ${ECHOCANCEL_CLANGXX})
  set(CMAKE_C_COMPILER_TARGET ${ECHOCANCEL_TRIPLET})
  set(CMAKE_CXX_COMPILER_TARGET ${ECHOCANCEL_TRIPLET})
endif()
set(CMAKE_C_FLAGS_INIT "-ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "-ffp-contract=off")

# Headers and libraries of the target: the cross toolchain's own, then Debian's arm64 multiarch ones.
set(CMAKE_FIND_ROOT_PATH /usr/${ECHOCANCEL_TRIPLET})
set(CMAKE_LIBRARY_ARCHITECTURE ${ECHOCANCEL_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ECHOCANCEL_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# Tests, test discovery and the man page run the target's programs through the emulator. Where
# Debian's arm64 C library is installed (the multiarch packages bring it), its loader in /lib serves
# every library, the multiarch ones too; a cross toolchain's own copy under /usr/aarch64-linux-gnu
# would mix two builds of the C library in one process, which hangs at the first thread.
find_program(ECHOCANCEL_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(ECHOCANCEL_QEMU_AARCH64)
  if(EXISTS /lib/ld-linux-aarch64.so.1)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ECHOCANCEL_QEMU_AARCH64})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ECHOCANCEL_QEMU_AARCH64} -L /usr/${ECHOCANCEL_TRIPLET})
  endif()
endif()
