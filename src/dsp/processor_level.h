// The instruction sets that the vector forms of the stages need, in rising order; each level includes
// the ones below it. Every form gives the bits of the plain one, so the level changes only the speed.
#pragma once
#include <stdint.h>

#include <atomic>

enum class ProcessorLevel : int32_t {
    Baseline,  // plain C++ only
    Sse2,
    Avx2Fma,   // AVX2 with fused multiply-add
    Avx512,    // AVX-512 F, DQ, BW and VL
};

// The highest level that this build holds forms for and this processor runs, asked once per process.
ProcessorLevel DetectedProcessorLevel();

// True for every level up to the detected one.
bool ProcessorLevelAvailable(ProcessorLevel level);

// Makes every stage use the forms of this level and below, for tests and benchmarks that run each
// level in turn. A level that is not available is refused and the level in force stays.
bool SetProcessorLevel(ProcessorLevel level);

const char* ProcessorLevelName(ProcessorLevel level);

// The level in force, read by every stage that has vector forms. It starts at the detected level; until
// that is set, during the start of the process, it reads as Baseline, which gives the same bits.
extern std::atomic<ProcessorLevel> activeProcessorLevel;

inline ProcessorLevel ActiveProcessorLevel() { return activeProcessorLevel.load(std::memory_order_relaxed); }

inline bool ProcessorLevelAtLeast(ProcessorLevel level) { return ActiveProcessorLevel() >= level; }
