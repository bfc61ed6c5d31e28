# Linux on 32-bit x86, built on an x86-64 Debian machine with the native GCC in -m32 mode (Debian's
# gcc-multilib and g++-multilib) and libraries from Debian's i386 multiarch packages
# (scripts/install-deps.sh i686). Doubles in SSE2 registers, never the x87 stack, so that the bits
# are those of every other build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
# i386 packages: their CMake and pkg-config files, never the x86-64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# The machine runs i686 programs itself, so tests are listed and run without an emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR env)
