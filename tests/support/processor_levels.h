// Runs a test body at every processor level this build and machine offer, so that each vector form is
// compared with the plain one wherever it can run.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "dsp/processor_level.h"

// The levels of the architecture the tests are built for, in rising order (x86/, arm/kernel_map.cpp).
#if defined(__aarch64__)
inline constexpr ProcessorLevel kAllProcessorLevels[] = {ProcessorLevel::Baseline, ProcessorLevel::Neon};
#else
inline constexpr ProcessorLevel kAllProcessorLevels[] = {ProcessorLevel::Baseline, ProcessorLevel::Sse2,
                                                         ProcessorLevel::Avx2Fma, ProcessorLevel::Avx512};
#endif

// Says which level a test could not run here, so that a machine without it never passes it silently.
// A LEVELS line, not a SKIPPED one: ctest would call the whole test skipped, though every other level
// ran and was checked in full; scripts/test.sh repeats these lines at the end of the log.
inline void ReportSkippedLevel(ProcessorLevel level)
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::printf("[  LEVELS  ] %s.%s not checked at %s: not offered by this build and processor\n",
                test ? test->test_suite_name() : "?", test ? test->name() : "?", ProcessorLevelName(level));
    testing::Test::RecordProperty(std::string("skipped_level_") + ProcessorLevelName(level), "not available");
}

// Says in the log which levels a test compared and which this build and processor lack, without
// marking the test skipped: the levels that ran were checked in full.
inline void ReportLevelsChecked(const char* what, const std::string& ran, const std::string& missing)
{
    std::printf("[  LEVELS  ] %s checked at:%s; not available here:%s\n", what, ran.c_str(),
                missing.empty() ? " none" : missing.c_str());
    testing::Test::RecordProperty("levels_checked", ran);
    testing::Test::RecordProperty("levels_not_available", missing.empty() ? " none" : missing);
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
