// Runs a test body at every processor level this build and machine offer, so that each vector form is
// compared with the plain one wherever it can run.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "dsp/processor_level.h"

inline constexpr ProcessorLevel kAllProcessorLevels[] = {ProcessorLevel::Baseline, ProcessorLevel::Sse2,
                                                         ProcessorLevel::Avx2Fma, ProcessorLevel::Avx512};

// Says which level a test could not run here, so that a machine without it never passes it silently.
inline void ReportSkippedLevel(ProcessorLevel level)
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::printf("[  SKIPPED ] %s.%s at %s: not offered by this build and processor\n",
                test ? test->test_suite_name() : "?", test ? test->name() : "?", ProcessorLevelName(level));
    testing::Test::RecordProperty(std::string("skipped_level_") + ProcessorLevelName(level), "not available");
}

// f(level) at each available level in rising order, Baseline first; the detected level is restored after.
template <class F>
void ForEachProcessorLevel(F f)
{
    for (const ProcessorLevel level : kAllProcessorLevels) {
        if (!SetProcessorLevel(level)) {
            ReportSkippedLevel(level);
            continue;
        }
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
