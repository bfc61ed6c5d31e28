#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/block_stats.h"
#include "support/processor_levels.h"

TEST(BlockStats, ExtremaFollowTheirStartValuesAndStrictComparisons)
{
    const int16_t twoNegatives[] = {-5, -7};
    EXPECT_EQ(BlockMax16(twoNegatives, 2), -5);
    EXPECT_EQ(BlockMax16(twoNegatives, 0), -32768);
    EXPECT_EQ(BlockMax16(twoNegatives, -3), -32768);

    struct AbsCase { std::vector<int16_t> values; int16_t expected; };
    for (const AbsCase& c : {AbsCase{{3, -32768}, 32767}, AbsCase{{-4, 2}, 4}, AbsCase{{}, 0}}) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(BlockMaxAbs16(c.values.data(), static_cast<int16_t>(c.values.size())), c.expected);
    }

    const float floats[] = {2.5f, -1.0f, 7.25f};
    EXPECT_EQ(BlockMaxF(floats, 3), 7.25);
    EXPECT_EQ(BlockMinF(floats, 3), -1.0);
    EXPECT_EQ(BlockMinF(floats, 0), 9223372036854775808.0);
    EXPECT_EQ(BlockMaxF(floats, 0), -9223372036854775808.0);
}

// The largest magnitude at every length and position and processor level, -32768 counting as 32767.
TEST(BlockStats, LargestMagnitudeAtEveryLengthAndPosition)
{
    ForEachProcessorLevel([&](ProcessorLevel) {
        for (const int n : {1, 7, 8, 9, 15, 16, 17, 80}) {
            for (int at = 0; at < n; ++at) {
                for (const int16_t peak : {int16_t(-32768), int16_t(32767), int16_t(-300), int16_t(300)}) {
                    std::vector<int16_t> x(n);
                    for (int i = 0; i < n; ++i)
                        x[i] = static_cast<int16_t>((i % 2 ? -1 : 1) * (i % 97));  // below every peak
                    x[at] = peak;
                    const int16_t expected = peak == -32768 ? int16_t(32767) : static_cast<int16_t>(std::abs(peak));
                    ASSERT_EQ(BlockMaxAbs16(x.data(), static_cast<int16_t>(n)), expected) << n << " at " << at;
                }
            }
        }
    });
}

TEST(BlockStats, EnergiesAreExactBeyondTheIntegerRangeAndSumFromTheEnd)
{
    ForEachProcessorLevel([&](ProcessorLevel) {
        std::vector<int16_t> loud(80, -32768);
        EXPECT_EQ(BlockEnergy16(loud.data(), 80), 80.0 * 32768.0 * 32768.0);
        EXPECT_EQ(BlockEnergy16(loud.data(), 0), 0.0);
        EXPECT_EQ(BlockEnergy16(loud.data(), -3), 0.0);

        // Any length, with runs of -32768 whose pairs reach 2^31: the exact integer sum.
        std::mt19937 rng(7);
        std::vector<int16_t> x(600);
        for (int16_t& v : x)
            v = (rng() % 3) ? int16_t(-32768) : static_cast<int16_t>(rng());
        for (int n = 1; n <= 600; n += (n < 40 ? 1 : 37)) {
            int64_t exact = 0;
            for (int i = 0; i < n; ++i)
                exact += int64_t{x[i]} * x[i];
            EXPECT_EQ(BlockEnergy16(x.data(), n), static_cast<double>(exact)) << n;
        }

        // Summing from the last element: 1 + 2^-30 is lost if added after 2^30, kept if added before.
        const float values[] = {32768.0f, 0x1p-15f, 0x1p-15f};
        const double expected = (((0.0 + 0x1p-30) + 0x1p-30) + 0x1p30);
        EXPECT_EQ(BlockEnergyF(values, 3), expected);
        EXPECT_EQ(BlockEnergyF(values, -1), 0.0);
    });
}

TEST(BlockStats, FillsStoreTheirPatternAndNothingForEmptyCounts)
{
    float buffer[4] = {1, 1, 1, 1};
    Fill32(buffer, FloatBits(2605.4f), 3);
    EXPECT_EQ(buffer[0], 2605.4f);
    EXPECT_EQ(buffer[2], 2605.4f);
    EXPECT_EQ(buffer[3], 1.0f);
    int16_t words[3] = {9, 9, 9};
    Fill16(words, -2, 0);
    EXPECT_EQ(words[0], 9);
    Fill16(words, -2, 2);
    EXPECT_EQ(words[1], -2);
    EXPECT_EQ(words[2], 9);
}

// The interleaved energy as its lanes are defined: value i in lane i % 8, each lane in order, then
// the pair tree; every processor level gives these bits for any length and magnitude.
TEST(BlockStats, InterleavedEnergyKeepsItsLanesAndTree)
{
    ForEachProcessorLevel([&](ProcessorLevel) {
        std::mt19937 rng(8);
        std::uniform_int_distribution<int> exponent(-149, 60);
        for (const int n : {0, 1, 7, 8, 9, 16, 63, 80, 511, 512, 527}) {
            std::vector<float> x(n);
            for (float& v : x)
                v = std::ldexp((rng() & 1 ? 1.0f : -1.0f) * (1.0f + (rng() % 1024) / 1024.0f), exponent(rng));
            double lane[8] = {};
            for (int i = 0; i < n; ++i)
                lane[i % 8] += static_cast<double>(x[i]) * x[i];
            const double expected =
                ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
            EXPECT_EQ(std::bit_cast<uint64_t>(BlockEnergyFInterleaved(x.data(), n)), std::bit_cast<uint64_t>(expected))
                << n;
        }
    });
}

// A monotonic function of the energy through EnergyThrough is its value at the ordered sum, also when
// a step of the function lies between the ordered and interleaved sums; the float rounding of the
// energy is the common case, where the interleaved sum settles it.
TEST(BlockStats, EnergyThroughGivesTheValueAtTheOrderedSum)
{
    std::mt19937 rng(14);
    std::uniform_int_distribution<int> exponent(-40, 20);
    int separated = 0;
    for (const int n : {16, 80, 512}) {
        for (int trial = 0; trial < 200; ++trial) {
            std::vector<float> x(n);
            for (float& v : x)
                v = std::ldexp((rng() & 1 ? 1.0f : -1.0f) * (1.0f + (rng() % 65536) / 65536.0f), exponent(rng));
            const double ordered = BlockEnergyF(x.data(), n), interleaved = BlockEnergyFInterleaved(x.data(), n);
            const double step = std::max(ordered, interleaved);
            auto stepAt = [step](double e) { return e >= step ? 1 : 0; };
            ASSERT_EQ(EnergyThrough(x.data(), n, stepAt), stepAt(ordered)) << n << " " << trial;
            auto rounded = [](double e) { return static_cast<float>(e); };
            ASSERT_EQ(FloatBits(EnergyThrough(x.data(), n, rounded)), FloatBits(rounded(ordered))) << n << " " << trial;
            separated += ordered != interleaved;
        }
    }
    EXPECT_GT(separated, 100);  // the step did fall between the sums
}

// The float extrema give the bits of the plain scan from the last element down (the baseline form) at
// every processor level, whatever the data: ties of +0 and -0 (where the scan order shows), NaNs (never
// chosen), infinities, subnormals, values beyond the 2^63 start, and every length around the vector
// width.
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
