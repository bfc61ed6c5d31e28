// The float extrema give the bits of the plain scan from the last element down (the baseline form) at
// every processor level, whatever the data: ties of +0 and -0 (where the scan order shows), NaNs (never
// chosen), infinities, subnormals, values beyond the 2^63 start, and every length around the vector
// width.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/block_stats.h"
#include "support/processor_levels.h"


TEST(BlockExtrema, FloatExtremaGiveThePlainScansBitsAtEveryLevel)
{
    std::mt19937 rng(31);
    struct Case { const char* name; float (*value)(std::mt19937&); };
    const Case cases[] = {
        {"small integers", [](std::mt19937& r) { return static_cast<float>(r() % 5) - 2.0f; }},
        {"signed zeros", [](std::mt19937& r) { return (r() & 1) ? 0.0f : -0.0f; }},
        {"zeros and positives", [](std::mt19937& r) { return (r() % 4) ? static_cast<float>(r() % 9) : -0.0f; }},
        {"wide and subnormal",
         [](std::mt19937& r) { return std::ldexp((r() & 1) ? 1.0f : -1.0f, static_cast<int>(r() % 300) - 150); }},
        {"NaNs", [](std::mt19937& r) { return r() % 3 ? NAN : static_cast<float>(r() % 100); }},
        {"infinities and huge", [](std::mt19937& r) { return r() % 3 ? (r() & 1 ? INFINITY : -1e30f) : 1e30f; }},
        {"powers", [](std::mt19937& r) { return static_cast<float>(r()) * 1e-3f; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < 300; ++trial) {
            const int16_t n = static_cast<int16_t>(trial % 40 < 30 ? trial % 40 : 200 + rng() % 60);
            std::vector<float> x(n + 1);
            for (float& v : x)
                v = c.value(rng);
            const double plainMax = AtProcessorLevel(ProcessorLevel::Baseline, [&] { return BlockMaxF(x.data(), n); });
            const double plainMin = AtProcessorLevel(ProcessorLevel::Baseline, [&] { return BlockMinF(x.data(), n); });
            ForEachProcessorLevel([&](ProcessorLevel) {
                EXPECT_EQ(std::bit_cast<uint64_t>(BlockMaxF(x.data(), n)), std::bit_cast<uint64_t>(plainMax)) << n;
                EXPECT_EQ(std::bit_cast<uint64_t>(BlockMinF(x.data(), n)), std::bit_cast<uint64_t>(plainMin)) << n;
            });
        }
    }
}
