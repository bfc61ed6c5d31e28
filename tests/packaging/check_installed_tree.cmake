# Installs the build into a fresh prefix, then builds hosts against that tree only: a CMake project
# through find_package(echocancel), and C and C++ programs through pkg-config on the command line.
# Every host runs the same generated call, and all their output files must be identical.
#   cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DGENERATOR= -DC_COMPILER= -DCXX_COMPILER=
#         -DEXPECTED_VERSION= [-DCONFIG=] -P this
cmake_minimum_required(VERSION 3.20)

function(Run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGV}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${out}\n${err}")
  endif()
  set(RUN_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(config_args)
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
# The runtime alone holds the versioned library but not the link for -lechocancel, which belongs to
# development, as a runtime package on a user's machine has no use for it.
set(runtime_prefix ${WORK_DIR}/runtime-only)
Run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${runtime_prefix} --component runtime ${config_args})
file(GLOB_RECURSE runtime_files RELATIVE ${runtime_prefix} ${runtime_prefix}/*)
if(NOT WIN32)
  if(NOT runtime_files MATCHES "libechocancel\\.so\\.0" OR runtime_files MATCHES "libechocancel\\.so(;|$)")
    message(FATAL_ERROR "the runtime component installs: ${runtime_files}")
  endif()
endif()

# The components a library user installs; the tool has tests of its own.
foreach(component runtime development python)
  Run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component ${component} ${config_args})
endforeach()

file(GLOB_RECURSE config_file ${prefix}/*/echocancelConfig.cmake)
file(GLOB_RECURSE pc_file ${prefix}/*/echocancel.pc)
foreach(wanted include/echocancel/AECLIB.h include/echocancel/echocancel.h)
  if(NOT EXISTS ${prefix}/${wanted})
    message(FATAL_ERROR "not installed: ${wanted}")
  endif()
endforeach()
if(NOT config_file OR NOT pc_file)
  message(FATAL_ERROR "package files missing: '${config_file}' '${pc_file}'")
endif()

# The shared library under its versioned name, its SONAME, and the development link to it.
get_filename_component(libdir ${pc_file} DIRECTORY)
get_filename_component(libdir ${libdir} DIRECTORY)
if(NOT IS_SYMLINK ${libdir}/libechocancel.so OR NOT IS_SYMLINK ${libdir}/libechocancel.so.0
   OR NOT EXISTS ${libdir}/libechocancel.so.${EXPECTED_VERSION})
  message(FATAL_ERROR "want libechocancel.so -> libechocancel.so.0 -> libechocancel.so.${EXPECTED_VERSION} in ${libdir}")
endif()
file(READ_SYMLINK ${libdir}/libechocancel.so dev_link)
file(READ_SYMLINK ${libdir}/libechocancel.so.0 soname_link)
if(NOT dev_link STREQUAL "libechocancel.so.0" OR NOT soname_link STREQUAL "libechocancel.so.${EXPECTED_VERSION}")
  message(FATAL_ERROR "libechocancel.so -> ${dev_link}, libechocancel.so.0 -> ${soname_link}")
endif()
find_program(READELF readelf REQUIRED)
Run(${READELF} -d ${libdir}/libechocancel.so.${EXPECTED_VERSION})
if(NOT RUN_OUTPUT MATCHES "Library soname: \\[libechocancel\\.so\\.0\\]")
  message(FATAL_ERROR "the SONAME is not libechocancel.so.0:\n${RUN_OUTPUT}")
endif()

# find_package: shared library from C and C++, static library from C.
set(build ${WORK_DIR}/cmake-consumer)
Run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${build} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix} -DCALL_SIGNAL_DIR=${SOURCE_DIR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
Run(${CMAKE_COMMAND} --build ${build} ${config_args})
set(outputs)
foreach(host consumer_c consumer_cxx consumer_c_static)
  file(GLOB_RECURSE exe ${build}/${host} ${build}/*/${host} ${build}/${host}.exe ${build}/*/${host}.exe)
  Run(${exe} ${WORK_DIR}/${host}.raw)
  list(APPEND outputs ${WORK_DIR}/${host}.raw)
endforeach()

# A C-only project on the static library.
set(build ${WORK_DIR}/cmake-c-consumer)
Run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer_c_only -B ${build} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix} -DCALL_SIGNAL_DIR=${SOURCE_DIR}
    -DCMAKE_C_COMPILER=${C_COMPILER})
Run(${CMAKE_COMMAND} --build ${build} ${config_args})
file(GLOB_RECURSE exe ${build}/consumer_c_only_static ${build}/*/consumer_c_only_static)
Run(${exe} ${WORK_DIR}/consumer_c_only_static.raw)
list(APPEND outputs ${WORK_DIR}/consumer_c_only_static.raw)

# pkg-config, as a Makefile would use it; the run path lets the programs find the library.
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
find_program(PKG_CONFIG pkg-config REQUIRED)
Run(${PKG_CONFIG} --modversion echocancel)
string(STRIP "${RUN_OUTPUT}" version)
if(NOT version STREQUAL EXPECTED_VERSION)
  message(FATAL_ERROR "pkg-config version: ${version}")
endif()
Run(${PKG_CONFIG} --cflags echocancel)
separate_arguments(cflags UNIX_COMMAND "${RUN_OUTPUT}")
Run(${PKG_CONFIG} --libs echocancel)
separate_arguments(libs UNIX_COMMAND "${RUN_OUTPUT}")
Run(${PKG_CONFIG} --variable=libdir echocancel)
string(STRIP "${RUN_OUTPUT}" libdir)
Run(${C_COMPILER} ${cflags} -I${SOURCE_DIR} ${SOURCE_DIR}/consumer/consumer.c -o ${WORK_DIR}/pc_consumer_c
    ${libs} -Wl,-rpath,${libdir})
Run(${CXX_COMPILER} -std=c++17 ${cflags} -I${SOURCE_DIR} ${SOURCE_DIR}/consumer/consumer.cpp
    -o ${WORK_DIR}/pc_consumer_cxx ${libs} -Wl,-rpath,${libdir})
# A wholly static C program: pkg-config --static adds the C++ runtime, -static takes libechocancel.a.
Run(${PKG_CONFIG} --static --libs echocancel)
separate_arguments(static_libs UNIX_COMMAND "${RUN_OUTPUT}")
Run(${C_COMPILER} -static ${cflags} -I${SOURCE_DIR} ${SOURCE_DIR}/consumer/consumer.c
    -o ${WORK_DIR}/pc_consumer_c_static ${static_libs})
find_program(READELF readelf REQUIRED)
Run(${READELF} -d ${WORK_DIR}/pc_consumer_c_static)
if(RUN_OUTPUT MATCHES "NEEDED")
  message(FATAL_ERROR "pc_consumer_c_static needs shared libraries:\n${RUN_OUTPUT}")
endif()
foreach(host pc_consumer_c pc_consumer_cxx pc_consumer_c_static)
  Run(${WORK_DIR}/${host} ${WORK_DIR}/${host}.raw)
  list(APPEND outputs ${WORK_DIR}/${host}.raw)
endforeach()

# The Python module, when it was built, imports from its installed place.
file(GLOB_RECURSE module ${prefix}/*/echocancel.*.so)
find_program(SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(module AND SYSTEM_PYTHON)
  get_filename_component(module_dir ${module} DIRECTORY)
  set(ENV{PYTHONPATH} ${module_dir})
  Run(${SYSTEM_PYTHON} -c "print(__import__('echocancel').Canceller(16000).version)")
  string(STRIP "${RUN_OUTPUT}" text)
  if(NOT text STREQUAL "AEC FLOAT PC 0.3.6")
    message(FATAL_ERROR "installed Python module says '${text}'")
  endif()
endif()

list(GET outputs 0 first)
foreach(other ${outputs})
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${first} ${other} RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${other} differs from ${first}")
  endif()
endforeach()
list(LENGTH outputs count)
message(STATUS "installed tree: ${count} hosts built and ran, identical output")
