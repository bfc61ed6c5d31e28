# The part of the two MinGW-w64 toolchain files that does not depend on the target: the compilers
# of ECHOCANCEL_MINGW_TRIPLET, where to find the target's libraries, and what the cross build leaves out.
find_program(CMAKE_C_COMPILER NAMES ${ECHOCANCEL_MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ECHOCANCEL_MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ECHOCANCEL_MINGW_TRIPLET}-windres)
find_program(CMAKE_OBJDUMP NAMES ${ECHOCANCEL_MINGW_TRIPLET}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${ECHOCANCEL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The unit tests and the command-line tool need Linux packages (GoogleTest, libsndfile); the cross build
# makes the DLL with its Windows test host.
set(ECHOCANCEL_BUILD_TESTS OFF CACHE BOOL "Build the unit and end-to-end tests")
set(ECHOCANCEL_BUILD_TOOLS OFF CACHE BOOL "Build the command-line tool")
