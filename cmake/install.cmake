# Install layout: the shared and static libraries, the two public headers under include/echocancel,
# a CMake package (find_package(echocancel) -> echocancel::echocancel, echocancel::echocancel_static)
# and a pkg-config file. The tool is installed too when it is built.
# Components: runtime (shared library), development (headers, static library, package files),
# tool, python (python/CMakeLists.txt).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ECHOCANCEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/echocancel CACHE STRING
  "Where the CMake package files go, relative to the prefix")
set(ECHOCANCEL_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig CACHE STRING
  "Where echocancel.pc goes, relative to the prefix")

foreach(lib echocancel echocancel_static)
  target_include_directories(${lib} INTERFACE
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/echocancel>)
endforeach()
set_target_properties(echocancel_static PROPERTIES EXPORT_NAME echocancel_static)

install(TARGETS echocancel echocancel_static EXPORT echocancelTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES
  ${PROJECT_SOURCE_DIR}/src/interface/AECLIB.h
  ${PROJECT_SOURCE_DIR}/src/interface/echocancel.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/echocancel COMPONENT development)

install(EXPORT echocancelTargets
  NAMESPACE echocancel::
  FILE echocancelTargets.cmake
  DESTINATION ${ECHOCANCEL_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/echocancelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/echocancelConfig.cmake
  INSTALL_DESTINATION ${ECHOCANCEL_INSTALL_CMAKEDIR})
# Before 1.0 a minor step may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/echocancelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/echocancelConfig.cmake
  ${PROJECT_BINARY_DIR}/echocancelConfigVersion.cmake
  DESTINATION ${ECHOCANCEL_INSTALL_CMAKEDIR} COMPONENT development)

# The .pc file finds its prefix from its own place, so the tree stays valid under any
# `cmake --install --prefix` and when moved.
file(RELATIVE_PATH ECHOCANCEL_PC_TO_PREFIX
  /prefix/${ECHOCANCEL_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" ECHOCANCEL_PC_TO_PREFIX "${ECHOCANCEL_PC_TO_PREFIX}")
list(TRANSFORM ECHOCANCEL_CXX_RUNTIME PREPEND -l OUTPUT_VARIABLE ECHOCANCEL_PC_LIBS_PRIVATE)
string(JOIN " " ECHOCANCEL_PC_LIBS_PRIVATE ${ECHOCANCEL_PC_LIBS_PRIVATE})
configure_file(${PROJECT_SOURCE_DIR}/cmake/echocancel.pc.in ${PROJECT_BINARY_DIR}/echocancel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/echocancel.pc DESTINATION ${ECHOCANCEL_INSTALL_PKGCONFIGDIR}
  COMPONENT development)

if(TARGET echocancel_cli)
  install(TARGETS echocancel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  if(ECHOCANCEL_MAN_PAGE)
    install(FILES ${ECHOCANCEL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  endif()
endif()
