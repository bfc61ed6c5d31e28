# Installs the two live components into a fresh prefix and checks that each host finds its plugin
# there: GStreamer through GST_PLUGIN_PATH, PipeWire's loader through the aec/ folder name.
# cmake -DBUILD_DIR= -DWORK_DIR= -DMULTIARCH= -P this
file(REMOVE_RECURSE ${WORK_DIR})
foreach(component pipewire gstreamer)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix --component ${component}
    RESULT_VARIABLE result OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "installing the ${component} component failed")
  endif()
endforeach()
set(libdir ${WORK_DIR}/prefix/lib/${MULTIARCH})
foreach(file spa-0.2/aec/libspa-aec-echocancel.so gstreamer-1.0/libgstechocancel.so)
  if(NOT EXISTS ${libdir}/${file})
    message(FATAL_ERROR "not installed: lib/${MULTIARCH}/${file}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E env GST_PLUGIN_PATH=${libdir}/gstreamer-1.0 GST_REGISTRY=${WORK_DIR}/registry.bin
    gst-inspect-1.0 echocancel
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output MATCHES "echocancelfar" OR NOT output MATCHES "echocancelnear")
  message(FATAL_ERROR "gst-inspect-1.0 does not find the installed plugin:\n${output}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
