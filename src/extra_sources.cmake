# Vector forms of the filter kernels, the logarithm and the block statistics, each in its own file
# with its own instruction set; the dispatch in filter_kernels.cpp, portable_math.cpp and
# block_stats.cpp learns which ones exist from the definitions set here.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64|i.86|x86")
  list(APPEND ECHOCANCEL_SOURCES src/core/filter_kernels_sse2.cpp src/core/filter_kernels_avx2.cpp
       src/dsp/portable_log_avx2.cpp src/dsp/portable_sine_avx2.cpp src/dsp/block_stats_avx2.cpp)
  set_source_files_properties(src/core/filter_kernels_sse2.cpp PROPERTIES COMPILE_OPTIONS "-msse2")
  set(ECHOCANCEL_AVX2_OPTIONS -mavx2 -mfma)
  if(WIN32)
    # The Windows ABIs do not keep the stack aligned for 32-byte spills.
    list(APPEND ECHOCANCEL_AVX2_OPTIONS -Wa,-muse-unaligned-vector-move)
  endif()
  set_source_files_properties(src/core/filter_kernels_avx2.cpp PROPERTIES COMPILE_OPTIONS "${ECHOCANCEL_AVX2_OPTIONS}")
  # The logarithm's and the sine's steps must never fuse, so their files get no FMA at all.
  set(ECHOCANCEL_AVX2_LOG_OPTIONS ${ECHOCANCEL_AVX2_OPTIONS})
  list(REMOVE_ITEM ECHOCANCEL_AVX2_LOG_OPTIONS -mfma)
  set_source_files_properties(src/dsp/portable_log_avx2.cpp src/dsp/portable_sine_avx2.cpp PROPERTIES
    COMPILE_OPTIONS "${ECHOCANCEL_AVX2_LOG_OPTIONS}")
  set_source_files_properties(src/dsp/portable_math.cpp PROPERTIES COMPILE_DEFINITIONS "ECHOCANCEL_AVX2_LOG")
  set_source_files_properties(src/dsp/block_stats_avx2.cpp PROPERTIES COMPILE_OPTIONS "${ECHOCANCEL_AVX2_OPTIONS}")
  set_source_files_properties(src/dsp/block_stats.cpp PROPERTIES COMPILE_DEFINITIONS "ECHOCANCEL_AVX2_BLOCK_STATS")
  set_source_files_properties(src/core/filter_kernels.cpp PROPERTIES
    COMPILE_DEFINITIONS "ECHOCANCEL_SSE2_KERNELS;ECHOCANCEL_AVX2_KERNELS")
endif()
