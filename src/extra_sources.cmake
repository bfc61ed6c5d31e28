# The vector forms, each file built for its own instruction set, and the map of the architecture
# (src/<arch>/kernel_map.cpp) that names every kernel's form at each level. Which level runs is asked of
# the processor once (dsp/processor_level.cpp). The SSE2 forms of the stages live beside their plain
# forms. An architecture without forms here gets the plain map.
set(ECHOCANCEL_X86_FORMS OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64|i.86|x86")
  set(ECHOCANCEL_X86_FORMS ON)
  list(APPEND ECHOCANCEL_SOURCES src/x86/kernel_map.cpp src/core/filter/filter_sse2.cpp src/core/filter/filter_avx2.cpp
       src/core/filter/filter_adapting_avx2.cpp src/core/filter/filter_fixed_taps_avx2.cpp src/core/filter/filter_adapting_avx512.cpp
       src/core/filter/filter_fixed_taps_avx512.cpp src/core/filter/filter_pair_avx2.cpp
       src/dsp/portable_log_avx2.cpp src/dsp/portable_sine_avx2.cpp src/dsp/block_stats_avx2.cpp)
  set_source_files_properties(src/core/filter/filter_sse2.cpp PROPERTIES COMPILE_OPTIONS "-msse2")
  set(ECHOCANCEL_AVX2_OPTIONS -mavx2 -mfma)
  if(WIN32)
    # The Windows ABIs do not keep the stack aligned for 32-byte spills.
    list(APPEND ECHOCANCEL_AVX2_OPTIONS -Wa,-muse-unaligned-vector-move)
  endif()
  set_source_files_properties(src/core/filter/filter_avx2.cpp src/core/filter/filter_adapting_avx2.cpp
  src/core/filter/filter_fixed_taps_avx2.cpp src/core/filter/filter_pair_avx2.cpp src/dsp/block_stats_avx2.cpp PROPERTIES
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

# 64-bit ARM: NEON is part of the base instruction set, so its files need no flags of their own.
set(ECHOCANCEL_ARM_FORMS OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64|ARM64")
  set(ECHOCANCEL_ARM_FORMS ON)
  list(APPEND ECHOCANCEL_SOURCES src/arm/kernel_map.cpp src/core/filter/filter_neon.cpp
       src/core/filter/filter_adapting_neon.cpp src/core/filter/filter_fixed_taps_neon.cpp src/dsp/block_stats_neon.cpp
       src/dsp/portable_log_neon.cpp src/dsp/portable_sine_neon.cpp)
endif()

if(NOT ECHOCANCEL_X86_FORMS AND NOT ECHOCANCEL_ARM_FORMS)
  list(APPEND ECHOCANCEL_SOURCES src/plain/kernel_map.cpp)
endif()
