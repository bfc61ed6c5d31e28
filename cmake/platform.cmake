# Windows: echocancel.dll in the build root with its import library echocancel.lib and the export
# list echocancel.def; the C and C++ runtimes of the toolchain are linked in, so the DLL needs nothing
# but system DLLs. The test host and the runtime-math check are built with the same toolchain.
if(NOT WIN32)
  return()
endif()

set_target_properties(echocancel PROPERTIES
  PREFIX ""
  OUTPUT_NAME echocancel
  IMPORT_PREFIX ""
  IMPORT_SUFFIX ".lib")

if(MINGW)
  target_link_options(echocancel PRIVATE
    -static -static-libgcc -static-libstdc++
    -Wl,--output-def,${PROJECT_BINARY_DIR}/echocancel.def)
  set_property(TARGET echocancel APPEND PROPERTY BYPRODUCTS ${PROJECT_BINARY_DIR}/echocancel.def)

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

  set_target_properties(echocancel_test_host echocancel_import_host runtime_math_check PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endif()
