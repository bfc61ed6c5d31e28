// Which vector forms exist is known at build time: the stages' SSE2 forms wherever the compiler targets
// SSE2, the files of vector kernels where the build adds them (ECHOCANCEL_X86_FORMS). Which of them run
// is asked of the processor once.
#include "dsp/processor_level.h"

#include <cstdlib>
#include <cstring>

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

ProcessorLevel ProcessorLevelForRequest(const char* requested, ProcessorLevel detected)
{
    static constexpr struct {
        const char* name;
        ProcessorLevel level;
    } kNames[] = {{"baseline", ProcessorLevel::Baseline},
                  {"sse2", ProcessorLevel::Sse2},
                  {"avx2", ProcessorLevel::Avx2Fma},
                  {"avx2fma", ProcessorLevel::Avx2Fma},
                  {"avx512", ProcessorLevel::Avx512}};
    if (requested == nullptr)
        return detected;
    for (const auto& n : kNames)
        if (std::strcmp(requested, n.name) == 0)
            return n.level <= detected ? n.level : detected;
    return detected;
}

// A refused name is not reported: the library prints nothing. The tool's --version shows the level in force.
ProcessorLevel StartingProcessorLevel()
{
    static const ProcessorLevel starting =
        ProcessorLevelForRequest(std::getenv("ECHOCANCEL_PROCESSOR_LEVEL"), DetectedProcessorLevel());
    return starting;
}

constinit std::atomic<ProcessorLevel> activeProcessorLevel{kLevelNotChosen};

ProcessorLevel ChooseProcessorLevel()
{
    ProcessorLevel expected = kLevelNotChosen;
    // A level set by SetProcessorLevel before the first read stays.
    activeProcessorLevel.compare_exchange_strong(expected, StartingProcessorLevel(), std::memory_order_relaxed);
    return activeProcessorLevel.load(std::memory_order_relaxed);
}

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
