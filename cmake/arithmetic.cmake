# Flags that make the arithmetic exactly what the algorithms state on every build: no contraction of
# multiply-adds, no fast-math, doubles in SSE2 registers (never the x87 stack on 32-bit x86).
function(echocancel_arithmetic_flags target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math -fno-finite-math-only
                                             -Wall -Wextra)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "86")
      target_compile_options(${target} PRIVATE -msse2 -mfpmath=sse)
    endif()
  endif()
endfunction()
