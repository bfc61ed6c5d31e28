// The levels come from the map of the architecture the library is built for (dsp/kernel_map.h), which
// also asks the processor which of them it runs, once.
#include "dsp/processor_level.h"

#include <cstdlib>
#include <cstring>

#include "dsp/kernel_map.h"

// The level's place among this architecture's levels, or -1 for a level of another architecture.
static int32_t Rank(ProcessorLevel level)
{
    const ArchitectureLevels& architecture = ThisArchitecture();
    for (int32_t i = 0; i < architecture.count; ++i)
        if (architecture.levels[i] == level)
            return i;
    return -1;
}

ProcessorLevel DetectedProcessorLevel()
{
    static const ProcessorLevel detected = DetectArchitectureLevel();
    return detected;
}

ProcessorLevel ProcessorLevelForRequest(const char* requested, ProcessorLevel detected)
{
    static constexpr struct {
        const char* name;
        ProcessorLevel level;
    } kNames[] = {{"baseline", ProcessorLevel::Baseline}, {"sse2", ProcessorLevel::Sse2},
                  {"avx2", ProcessorLevel::Avx2Fma},      {"avx2fma", ProcessorLevel::Avx2Fma},
                  {"avx512", ProcessorLevel::Avx512},     {"neon", ProcessorLevel::Neon}};
    if (requested == nullptr)
        return detected;
    for (const auto& n : kNames)
        if (std::strcmp(requested, n.name) == 0)
            return Rank(n.level) >= 0 && Rank(n.level) <= Rank(detected) ? n.level : detected;
    return detected;
}

// A refused name is not reported: the library prints nothing. The tool's --version shows the level in force.
ProcessorLevel StartingProcessorLevel()
{
    static const ProcessorLevel starting =
        ProcessorLevelForRequest(std::getenv("ECHOCANCEL_PROCESSOR_LEVEL"), DetectedProcessorLevel());
    return starting;
}

constinit ActiveProcessorLevelLine activeProcessorLevel{kLevelNotChosen};

ProcessorLevel ChooseProcessorLevel()
{
    ProcessorLevel expected = kLevelNotChosen;
    // A level set by SetProcessorLevel before the first read stays.
    activeProcessorLevel.level.compare_exchange_strong(expected, StartingProcessorLevel(), std::memory_order_relaxed);
    return activeProcessorLevel.level.load(std::memory_order_relaxed);
}

bool ProcessorLevelAvailable(ProcessorLevel level)
{
    const int32_t rank = Rank(level);
    return rank >= 0 && rank <= Rank(DetectedProcessorLevel());
}

bool SetProcessorLevel(ProcessorLevel level)
{
    if (!ProcessorLevelAvailable(level))
        return false;
    activeProcessorLevel.level.store(level, std::memory_order_relaxed);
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
    case ProcessorLevel::Neon:
        return "neon";
    }
    return "unknown";
}
