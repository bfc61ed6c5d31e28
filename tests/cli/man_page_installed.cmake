# The tool installs with its man page, and the page holds every command's help.
#   cmake -DBUILD_DIR= -DWORK_DIR= -P this
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR} --component tool
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "installing the tool failed (${result})")
endif()
file(GLOB_RECURSE page ${WORK_DIR}/*echocancel.1)
file(GLOB_RECURSE tool ${WORK_DIR}/*bin/echocancel)
if(NOT page OR NOT tool)
  message(FATAL_ERROR "installed: tool '${tool}', man page '${page}'")
endif()
file(READ ${page} text)
foreach(wanted ".SH SYNOPSIS" "ECHOCANCEL PROCESS" "ECHOCANCEL BATCH" "ECHOCANCEL REPORT" "ECHOCANCEL CONFORMANCE" "--delay MS|auto"
        "--shard K/M" "Exit status")
  string(FIND "${text}" "${wanted}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the man page lacks '${wanted}'")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
