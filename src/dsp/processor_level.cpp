// Which vector forms exist is known at build time: the stages' SSE2 forms wherever the compiler targets
// SSE2, the files of vector kernels where the build adds them (ECHOCANCEL_X86_FORMS). Which of them run
// is asked of the processor once.
#include "dsp/processor_level.h"

static ProcessorLevel Detect()
{
    ProcessorLevel level = ProcessorLevel::Baseline;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();
#if defined(__SSE2__)
    if (__builtin_cpu_supports("sse2"))
        level = ProcessorLevel::Sse2;
#endif
#if defined(ECHOCANCEL_X86_FORMS)
    if (level == ProcessorLevel::Sse2 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        level = ProcessorLevel::Avx2Fma;
    if (level == ProcessorLevel::Avx2Fma && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
        level = ProcessorLevel::Avx512;
#endif
#endif
    return level;
}

ProcessorLevel DetectedProcessorLevel()
{
    static const ProcessorLevel detected = Detect();
    return detected;
}

std::atomic<ProcessorLevel> activeProcessorLevel{DetectedProcessorLevel()};

bool ProcessorLevelAvailable(ProcessorLevel level)
{
    return level >= ProcessorLevel::Baseline && level <= DetectedProcessorLevel();
}

bool SetProcessorLevel(ProcessorLevel level)
{
    if (!ProcessorLevelAvailable(level))
        return false;
    activeProcessorLevel.store(level, std::memory_order_relaxed);
    return true;
}

const char* ProcessorLevelName(ProcessorLevel level)
{
    switch (level) {
    case ProcessorLevel::Baseline:
        return "baseline";
    case ProcessorLevel::Sse2:
        return "sse2";
    case ProcessorLevel::Avx2Fma:
        return "avx2fma";
    case ProcessorLevel::Avx512:
        return "avx512";
    }
    return "unknown";
}
