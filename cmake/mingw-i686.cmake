# Cross build of the Windows DLL with Debian's MinGW-w64 toolchain (i686).
# The posix thread model is the one whose libstdc++ has std::mutex and thread_local in GCC 12.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ECHOCANCEL_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
