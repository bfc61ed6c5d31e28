// Runs a test body at every processor level this build and machine offer, so that each vector form is
// compared with the plain one wherever it can run.
#pragma once
#include <gtest/gtest.h>

#include "dsp/processor_level.h"

inline constexpr ProcessorLevel kAllProcessorLevels[] = {ProcessorLevel::Baseline, ProcessorLevel::Sse2,
                                                         ProcessorLevel::Avx2Fma, ProcessorLevel::Avx512};

// f(level) at each available level in rising order, Baseline first; the detected level is restored after.
template <class F>
void ForEachProcessorLevel(F f)
{
    for (const ProcessorLevel level : kAllProcessorLevels) {
        if (!SetProcessorLevel(level))
            continue;
        SCOPED_TRACE(ProcessorLevelName(level));
        f(level);
    }
    SetProcessorLevel(DetectedProcessorLevel());
}

// f() at one level, the detected level restored after.
template <class F>
auto AtProcessorLevel(ProcessorLevel level, F f)
{
    SetProcessorLevel(level);
    struct Restore {
        ~Restore() { SetProcessorLevel(DetectedProcessorLevel()); }
    } restore;
    return f();
}
