# Optional parts of the build (the Python package, plugins for hosts, ...), each behind a cache
# variable that is AUTO, ON or OFF. AUTO (the default) builds the part whenever what it needs is
# installed, and is judged again at every configure: a build folder configured before a package was
# installed picks the part up once it is there, instead of keeping the answer of the first configure.
# ON fails the configure when something is missing; OFF leaves the part out.
#
#   echocancel_optional_part(ECHOCANCEL_BUILD_PYTHON "the Python package" "${pybind11_FOUND}"
#                            "Debian: python3-pybind11 (scripts/install-deps.sh python)")
#   if(ECHOCANCEL_BUILD_PYTHON_ENABLED) ... endif()
function(echocancel_optional_part variable description available missingHint)
  # Build folders configured before this scheme hold these as options, whose first answer stuck:
  # start them over as AUTO, once.
  get_property(type CACHE ${variable} PROPERTY TYPE)
  if(type STREQUAL "BOOL" AND NOT ${variable}_SCHEME)
    set(${variable} AUTO CACHE STRING "" FORCE)
  endif()
  set(${variable}_SCHEME AUTO CACHE INTERNAL "")
  set(${variable} AUTO CACHE STRING "Build ${description}: AUTO (when its dependencies are there), ON or OFF")
  set_property(CACHE ${variable} PROPERTY STRINGS AUTO ON OFF)
  string(TOUPPER "${${variable}}" choice)
  if(choice STREQUAL "AUTO")
    if(available)
      set(enabled ON)
      message(STATUS "${description}: built (${variable}=AUTO)")
    else()
      set(enabled OFF)
      message(STATUS "${description}: left out, ${missingHint} (${variable}=AUTO)")
    endif()
  elseif(${variable})
    if(NOT available)
      message(FATAL_ERROR "${variable} is ON but ${description} cannot be built: ${missingHint}")
    endif()
    set(enabled ON)
  else()
    set(enabled OFF)
    message(STATUS "${description}: left out (${variable}=${${variable}})")
  endif()
  set(${variable}_ENABLED ${enabled} PARENT_SCOPE)
endfunction()
