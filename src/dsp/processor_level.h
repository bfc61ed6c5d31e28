// The instruction sets that the vector forms of the stages need. Each architecture has its own levels
// in rising order, Baseline first, each including the ones below it (x86/, arm/kernel_map.cpp). Every
// form gives the bits of the plain one, so the level changes only the speed.
#pragma once
#include <stdint.h>

#include <atomic>

enum class ProcessorLevel : int32_t {
    Baseline,  // plain C++ only
    Sse2,
    Avx2Fma,  // AVX2 with fused multiply-add
    Avx512,  // AVX-512 F, DQ, BW and VL
    Neon,  // AArch64 Advanced SIMD, which every 64-bit ARM processor has
};

// The highest level that this build holds forms for and this processor runs, asked once per process.
ProcessorLevel DetectedProcessorLevel();

// The level a process starts at: the one ECHOCANCEL_PROCESSOR_LEVEL names ("baseline", "sse2", "avx2",
// "avx512" on x86, "baseline", "neon" on ARM), when this build and processor run it; otherwise, as for a name it does
// not know, the detected level. The variable is read once, the first time a stage asks for the level.
ProcessorLevel StartingProcessorLevel();

// What a value of ECHOCANCEL_PROCESSOR_LEVEL chooses, given the detected level.
ProcessorLevel ProcessorLevelForRequest(const char* requested, ProcessorLevel detected);

// True for every level of this architecture up to the detected one.
bool ProcessorLevelAvailable(ProcessorLevel level);

// Makes every stage use the forms of this level and below, for tests and benchmarks that run each
// level in turn. A level that is not available is refused and the level in force stays.
bool SetProcessorLevel(ProcessorLevel level);

const char* ProcessorLevelName(ProcessorLevel level);

// The level in force, read by every stage that has vector forms. It holds kLevelNotChosen until the
// first stage asks, which sets it to the starting level unless SetProcessorLevel came first.
inline constexpr ProcessorLevel kLevelNotChosen = static_cast<ProcessorLevel>(-1);
// Alone on a pair of cache lines, so that no write to a neighbour takes it from the threads that read it.
struct alignas(128) ActiveProcessorLevelLine {
    std::atomic<ProcessorLevel> level;
};
extern ActiveProcessorLevelLine activeProcessorLevel;

ProcessorLevel ChooseProcessorLevel();

inline ProcessorLevel ActiveProcessorLevel()
{
    const ProcessorLevel level = activeProcessorLevel.level.load(std::memory_order_relaxed);
    return level != kLevelNotChosen ? level : ChooseProcessorLevel();
}
