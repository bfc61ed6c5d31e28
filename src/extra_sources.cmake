# The vector forms, each file built for its own instruction set. Which of them run is decided at run
# time by the processor level (dsp/processor_level.cpp); ECHOCANCEL_X86_FORMS tells the dispatch that
# these files are in the build. The SSE2 forms of the stages live beside their plain forms and are
# built wherever the compiler targets SSE2.
set(ECHOCANCEL_X86_FORMS OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64|i.86|x86")
  set(ECHOCANCEL_X86_FORMS ON)
  list(APPEND ECHOCANCEL_SOURCES src/core/filter/filter_sse2.cpp src/core/filter/filter_avx2.cpp
       src/core/filter/filter_adapting_avx2.cpp src/core/filter/filter_fixed_taps_avx2.cpp src/core/filter/filter_adapting_avx512.cpp
       src/core/filter/filter_fixed_taps_avx512.cpp
       src/dsp/portable_log_avx2.cpp src/dsp/portable_sine_avx2.cpp src/dsp/block_stats_avx2.cpp)
  set_source_files_properties(src/core/filter/filter_sse2.cpp PROPERTIES COMPILE_OPTIONS "-msse2")
  set(ECHOCANCEL_AVX2_OPTIONS -mavx2 -mfma)
  if(WIN32)
    # The Windows ABIs do not keep the stack aligned for 32-byte spills.
    list(APPEND ECHOCANCEL_AVX2_OPTIONS -Wa,-muse-unaligned-vector-move)
  endif()
  set_source_files_properties(src/core/filter/filter_avx2.cpp src/core/filter/filter_adapting_avx2.cpp
  src/core/filter/filter_fixed_taps_avx2.cpp src/dsp/block_stats_avx2.cpp PROPERTIES
    COMPILE_OPTIONS "${ECHOCANCEL_AVX2_OPTIONS}")
  set(ECHOCANCEL_AVX512_OPTIONS ${ECHOCANCEL_AVX2_OPTIONS} -mavx512f -mavx512dq -mavx512bw -mavx512vl)
  set_source_files_properties(src/core/filter/filter_adapting_avx512.cpp src/core/filter/filter_fixed_taps_avx512.cpp PROPERTIES COMPILE_OPTIONS
    "${ECHOCANCEL_AVX512_OPTIONS}")
  # The logarithm's and the sine's steps must never fuse, so their files get no FMA at all.
  set(ECHOCANCEL_AVX2_LOG_OPTIONS ${ECHOCANCEL_AVX2_OPTIONS})
  list(REMOVE_ITEM ECHOCANCEL_AVX2_LOG_OPTIONS -mfma)
  set_source_files_properties(src/dsp/portable_log_avx2.cpp src/dsp/portable_sine_avx2.cpp PROPERTIES
    COMPILE_OPTIONS "${ECHOCANCEL_AVX2_LOG_OPTIONS}")
endif()
