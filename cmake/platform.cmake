# Windows: echocancel.dll in the build root with its export list echocancel.def (windows/), a version
# resource, the import library echocancel.lib in the format of the platform's own linker (made by
# llvm-dlltool from the .def) and libechocancel.dll.a for MinGW linkers. The C and C++ runtimes of the
# toolchain are linked in, so the DLL needs nothing but system DLLs. The test host and the runtime-math
# check are built with the same toolchain.
if(NOT WIN32)
  return()
endif()

set_target_properties(echocancel PROPERTIES
  PREFIX ""
  OUTPUT_NAME echocancel
  IMPORT_PREFIX "lib"
  IMPORT_SUFFIX ".dll.a")

set(ECHOCANCEL_DEF ${PROJECT_SOURCE_DIR}/windows/echocancel.def)
configure_file(${ECHOCANCEL_DEF} ${PROJECT_BINARY_DIR}/echocancel.def COPYONLY)

enable_language(RC)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ECHOCANCEL_WINDOWS_BITS 64)
else()
  set(ECHOCANCEL_WINDOWS_BITS 32)
endif()
configure_file(${PROJECT_SOURCE_DIR}/windows/echocancel.rc.in ${PROJECT_BINARY_DIR}/echocancel.rc @ONLY)
target_sources(echocancel PRIVATE ${PROJECT_BINARY_DIR}/echocancel.rc)

find_program(ECHOCANCEL_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(ECHOCANCEL_LLVM_DLLTOOL)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(machine i386:x86-64)
  else()
    set(machine i386)
  endif()
  add_custom_command(TARGET echocancel POST_BUILD
    COMMAND ${ECHOCANCEL_LLVM_DLLTOOL} -m ${machine} -d ${ECHOCANCEL_DEF} -D echocancel.dll
            -l ${PROJECT_BINARY_DIR}/echocancel.lib
    BYPRODUCTS ${PROJECT_BINARY_DIR}/echocancel.lib
    COMMENT "Import library echocancel.lib from echocancel.def"
    VERBATIM)
else()
  message(WARNING "llvm-dlltool not found: no echocancel.lib for the platform's linker (Debian: llvm)")
endif()

if(MINGW)
  # The .def names every export; the objects mark the same functions for export.
  target_sources(echocancel PRIVATE ${ECHOCANCEL_DEF})
  target_link_options(echocancel PRIVATE -static -static-libgcc -static-libstdc++)

  # Loads the DLL at run time, so it links nothing of ours.
  add_executable(echocancel_test_host windows/test_host.cpp)
  target_link_options(echocancel_test_host PRIVATE -static -static-libgcc -static-libstdc++)
  echocancel_arithmetic_flags(echocancel_test_host)
  add_dependencies(echocancel_test_host echocancel)

  # Links the import library and uses the library's own header, as a host built against it would.
  add_executable(echocancel_import_host windows/import_host.cpp)
  target_link_libraries(echocancel_import_host PRIVATE echocancel)
  target_link_options(echocancel_import_host PRIVATE -static -static-libgcc -static-libstdc++)

  add_executable(runtime_math_check windows/runtime_math_check.cpp)
  target_link_libraries(runtime_math_check PRIVATE echocancel_static)
  target_link_options(runtime_math_check PRIVATE -static -static-libgcc -static-libstdc++)
  echocancel_arithmetic_flags(runtime_math_check)

  # Times the DLL per frame on the benchmark's speech call (bench/wine_levels.sh).
  add_executable(echocancel_bench_host windows/bench_host.cpp)
  target_include_directories(echocancel_bench_host PRIVATE ${PROJECT_SOURCE_DIR}/bench ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(echocancel_bench_host PRIVATE echocancel)
  target_link_options(echocancel_bench_host PRIVATE -static -static-libgcc -static-libstdc++)
  echocancel_arithmetic_flags(echocancel_bench_host)

  set_target_properties(echocancel_test_host echocancel_import_host echocancel_bench_host runtime_math_check PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endif()
