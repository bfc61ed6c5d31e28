# Writes the man page from the tool's own help: the general page through help2man, and each
# command's page as a section of its own, so that man and --help never disagree.
#   cmake -DTOOL=path/to/echocancel -DHELP2MAN=path -DOUTPUT=echocancel.1 -P man_page.cmake
cmake_minimum_required(VERSION 3.20)

set(include_file ${OUTPUT}.include)
file(WRITE ${include_file} "")
foreach(command process delay demo batch report conformance)
  execute_process(COMMAND ${TOOL} help ${command} OUTPUT_VARIABLE page RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TOOL} help ${command} failed (${result})")
  endif()
  # Kept as typed: no filling, backslashes and line-leading dots and quotes escaped for roff.
  string(REPLACE "\\" "\\e" page "${page}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" page "${page}")
  string(TOUPPER ${command} title)
  file(APPEND ${include_file} "[ECHOCANCEL ${title}]\n.nf\n${page}.fi\n\n")
endforeach()

execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --source=echocancel
          "--name=cancel loudspeaker echo in microphone recordings" --include=${include_file}
          --output=${OUTPUT} ${TOOL}
  RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed (${result}): ${err}")
endif()
