/*
 * Holds the adaptive filter and its kernels to exact results: values are compared for equality, so
 * a changed rounding or summation order fails even when the difference is inaudible. The kernel
 * tests compare against SlowDot, a plain double loop, or numbers worked out by hand. The tests of
 * FilterSubBlock set fields on a core from MakeCore, call EnterSubBlock for the wanted sub-block,
 * then pass the whole 80-sample near block. Results come back in echoEstimate, indexed from 0
 * within the 16-sample sub-block, and in errorBlock, indexed by position in the block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "core/adaptive_filter.h"
#include "core/filter_kernels.h"
#include "dsp/processor_level.h"
#include "core_test_support.h"
#include "support/fresh_scratch.h"

namespace {

// The generator is the caller's and advances with each value, so the data of a test depends on the
// order and sizes of its earlier calls.
std::vector<float> RandomFloats(std::mt19937& rng, int n, float scale)
{
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float& f : v)
        f = dist(rng);
    return v;
}

// Lane by lane, each over its own groups; then the lanes from 7 down to 0.
double SlowDot(int n, const float* x, const float* w)
{
    double lanes[8] = {};
    for (int l = 0; l < 7; ++l)
        for (int g = 0; 8 * g + l < n; ++g)
            lanes[l] = lanes[l] + static_cast<double>(x[8 * g + l]) * static_cast<double>(w[8 * g + l]);
    // This lane's running sum is narrowed to float after every term, while the other seven stay in
    // double.
    float lane7 = 0.0f;
    for (int g = 0; 8 * g + 7 < n; ++g) {
        // Two 24-bit significands multiply into at most 48 bits, so the double product is exact
        // and only the additions round.
        const double exactProduct = static_cast<double>(x[8 * g + 7]) * static_cast<double>(w[8 * g + 7]);
        lane7 = static_cast<float>(static_cast<double>(lane7) + exactProduct);
    }
    lanes[7] = lane7;
    double sum = lanes[7];
    for (int l = 6; l >= 0; --l)
        sum = sum + lanes[l];
    return sum;
}

}  // namespace

TEST(FilterKernels, DotMatchesTheLaneOrderBitForBitOnRandomData)
{
    std::mt19937 rng(20240611);
    struct Case { int n; float xScale, wScale; };
    // Each length is a multiple of 8, the last being 3040, so all lanes get equally many terms.
    for (const Case c : {Case{8, 1.0f, 1.0f}, {64, 32768.0f, 0.5f}, {512, 32768.0f, 0.05f}, {512, 3e4f, 1e-3f},
                         {3120 - 8 * 10, 100.0f, 100.0f}}) {
        SCOPED_TRACE(c.n);
        for (int trial = 0; trial < 20; ++trial) {
            const std::vector<float> x = RandomFloats(rng, c.n, c.xScale);
            const std::vector<float> w = RandomFloats(rng, c.n, c.wScale);
            const double expected = SlowDot(c.n, x.data(), w.data());
            EXPECT_EQ(FilterDotScalar(c.n, x.data(), w.data()), expected);
            EXPECT_EQ(FilterDot(c.n, x.data(), w.data()), expected);
        }
    }
    const float one[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // A zero or negative length must give an empty sum.
    EXPECT_EQ(FilterDot(0, one, one), 0.0);
    EXPECT_EQ(FilterDot(-8, one, one), 0.0);
}

TEST(FilterKernels, LaneSevenIsSinglePrecisionAndTheLanesAddFromSevenDown)
{
    // 1 + 2^-30 is lost in a float partial sum, kept in a double one.
    std::vector<float> x(16, 0.0f), w(16, 0.0f);
    // Entries 7 and 15 are both in lane 7, since 15 = 8 x 1 + 7.
    x[7] = 1.0f;  w[7] = 1.0f;
    x[15] = 1.0f; w[15] = 0x1p-30f;
    EXPECT_EQ(FilterDot(16, x.data(), w.data()), 1.0);
    // A plain double sum of the same data shows that the input really tells the two precisions
    // apart.
    double allDouble = 0.0;
    for (int j = 0; j < 16; ++j)
        allDouble += static_cast<double>(x[j]) * w[j];
    EXPECT_EQ(allDouble, 1.0 + 0x1p-30);
    EXPECT_NE(FilterDot(16, x.data(), w.data()), allDouble);

    // The same products in lane 3 keep the small term.
    std::vector<float> x3(16, 0.0f), w3(16, 0.0f);
    x3[3] = 1.0f;  w3[3] = 1.0f;
    x3[11] = 1.0f; w3[11] = 0x1p-30f;
    EXPECT_EQ(FilterDot(16, x3.data(), w3.data()), 1.0 + 0x1p-30);

    // Lane 7 adds the exact product and rounds once: -2 + 3 x (1 + 2^-23) = 1 + 3 x 2^-23 is a float,
    // but the product alone is not, and rounding it first would give 1 + 4 x 2^-23.
    std::vector<float> xr(16, 0.0f), wr(16, 0.0f);
    xr[7] = -2.0f; wr[7] = 1.0f;
    // Floats near 3 are 2^-22 apart, so the product 3 + 3 x 2^-23 lies halfway between two of
    // them, and the tie would go to the even one, 3 + 4 x 2^-23.
    xr[15] = 3.0f; wr[15] = 1.0f + 0x1p-23f;
    EXPECT_EQ(FilterDot(16, xr.data(), wr.data()), 1.0 + 3 * 0x1p-23);

    // P7 = 1, P6 = 2^53, P0 = -2^53: from lane 7 down the 1 is absorbed, from lane 0 up it survives.
    std::vector<float> xo(8, 0.0f), wo(8, 0.0f);
    xo[7] = 1.0f;        wo[7] = 1.0f;
    // 2^53 + 1 is a tie between the doubles 2^53 and 2^53 + 2 and rounds to the even 2^53, which
    // lane 0 then cancels to 0. Adding upward cancels the large pair first and leaves 1.
    xo[6] = 0x1p27f;     wo[6] = 0x1p26f;
    xo[0] = -0x1p27f;    wo[0] = 0x1p26f;
    EXPECT_EQ(FilterDot(8, xo.data(), wo.data()), 0.0);
}

TEST(FilterKernels, UpdateRoundsOnlyTheSum)
{
    // g x x = 1 + 2^-11 + 2^-24 is not a float; w + g x x = 2^-11 + 2^-24 is.
    float w[8] = {-1.0f, 0, 0, 0, 0, 0, 0, 0};
    const float x[8] = {1.0f + 0x1p-12f, 1, 2, 3, 4, 5, 6, 7};
    const float g = 1.0f + 0x1p-12f;
    FilterUpdate(g, 8, x, w);
    // A product rounded to float first would become 1 + 2^-11, the tie going to even, and leave
    // w[0] at 2^-11 without the small term.
    EXPECT_EQ(w[0], 0x1p-11f + 0x1p-24f);
    for (int j = 1; j < 8; ++j)
        EXPECT_EQ(w[j], static_cast<float>(g * static_cast<double>(x[j])));

    std::mt19937 rng(7);
    std::vector<float> taps = RandomFloats(rng, 512, 0.1f);
    const std::vector<float> hist = RandomFloats(rng, 512, 30000.0f);
    std::vector<float> expected = taps;
    const float gain = -3.7e-7f;
    for (int j = 0; j < 512; ++j)
        expected[j] = static_cast<float>(static_cast<double>(expected[j]) + static_cast<double>(gain) * hist[j]);
    FilterUpdate(gain, 512, hist.data(), taps.data());
    EXPECT_EQ(taps, expected);
}

TEST(AdaptiveFilter, NormalisedStepFollowsStepSizeAndWindowEnergy)
{
    auto core = MakeCore();
    AdaptiveFilter& f = core->filter;
    UpdateNormalisedStep(f);
    // This is the value for a step size of 1 and no window energy; the constant in the divisor
    // keeps the quotient finite when the far end is silent.
    EXPECT_EQ(f.normalisedStep, static_cast<float>(1.0 / 1348.96484375));
    f.stepSize = 0.125f;
    f.windowEnergy = 5e7f;
    UpdateNormalisedStep(f);
    EXPECT_EQ(f.normalisedStep, static_cast<float>(0.125 / (1348.96484375 + 5e7)));
}

TEST(AdaptiveFilter, EstimateReadsTheDelayedHistoryTapByTap)
{
    struct Case { int32_t farDelay, subBlock, tap; };
    for (const Case c : {Case{0, 0, 0}, {7, 2, 5}, {300, 4, 511}, {2048, 0, 511}, {2048, 4, 0}}) {
        SCOPED_TRACE(testing::Message() << "delay " << c.farDelay << " sub-block " << c.subBlock << " tap " << c.tap);
        auto core = MakeCore();
        AdaptiveFilter& f = core->filter;
        // Entry m holds m + 1, so with a single unit tap the estimate names the history entry that
        // was read.
        for (int m = 0; m < kFarHistoryLength; ++m)
            f.farHistoryF[m] = static_cast<float>(m + 1);
        f.farDelay = c.farDelay;
        f.taps[c.tap] = 1.0f;
        // Adaptation would change the taps after the first sample and spoil the one-entry reading.
        core->adaptEnabled = 0;
        EnterSubBlock(*core, c.subBlock);
        int16_t near[80];
        for (int n = 0; n < 80; ++n)
            near[n] = static_cast<int16_t>(3 * n);
        FilterSubBlock(near, *core, NothingHeld());
        for (int i = 0; i < 16; ++i) {
            const int n = 16 * c.subBlock + i;
            // A later sample or a shorter delay reads a lower index. For delay 7, sub-block 2, tap
            // 5 and i = 0, n is 32 and the entry 79 - 32 + 7 + 5 = 59, so the estimate is 60 and
            // the error 96 - 60 = 36.
            const int entry = 79 - n + c.farDelay + c.tap;
            // The largest index comes from n = 0, delay 2048 and tap 511: 79 + 2048 + 511 = 2638.
            ASSERT_LE(entry, 2638);
            EXPECT_EQ(core->echoEstimate[i], static_cast<float>(entry + 1));
            EXPECT_EQ(core->errorBlock[n], static_cast<float>(3 * n - (entry + 1)));
        }
    }
}

TEST(AdaptiveFilter, EstimateIsClampedBeforeTheSubtraction)
{
    struct Case { float tap; int16_t near; float estimate; float error; };
    // 4 x 20000 = 80000 is cut to 32767, and -32768 - 32767 = -65535. The error itself is not
    // limited to the 16-bit range.
    for (const Case c : {Case{4.0f, -32768, 32767.0f, -65535.0f}, {-4.0f, 32767, -32768.0f, 65535.0f},
                         {1.0f, 0, 20000.0f, -20000.0f}}) {
        SCOPED_TRACE(c.tap);
        auto core = MakeCore();
        core->adaptEnabled = 0;
        for (float& h : core->filter.farHistoryF)
            h = 20000.0f;
        core->filter.taps[0] = c.tap;
        EnterSubBlock(*core, 1);
        int16_t near[80];
        for (int16_t& s : near)
            s = c.near;
        FilterSubBlock(near, *core, NothingHeld());
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(core->echoEstimate[i], c.estimate);
            EXPECT_EQ(core->errorBlock[16 + i], c.error);
        }
    }
}

TEST(AdaptiveFilter, ClearedAdaptationLeavesTapsAndOtherSubBlocks)
{
    std::mt19937 rng(11);
    auto core = MakeCore();
    AdaptiveFilter& f = core->filter;
    const std::vector<float> taps = RandomFloats(rng, 512, 0.05f);
    const std::vector<float> hist = RandomFloats(rng, kFarHistoryLength, 2000.0f);
    std::copy(taps.begin(), taps.end(), f.taps);
    for (int m = 0; m < kFarHistoryLength; ++m)
        f.farHistoryF[m] = std::round(hist[m]);
    f.farDelay = 40;
    // A marker value, so that a write outside the chosen sub-block shows.
    for (int k = 0; k < 80; ++k)
        core->errorBlock[k] = -1.5f;
    core->adaptEnabled = 0;
    EnterSubBlock(*core, 3);
    int16_t near[80];
    for (int n = 0; n < 80; ++n)
        near[n] = static_cast<int16_t>(100 * n - 4000);
    FilterSubBlock(near, *core, NothingHeld());

    EXPECT_EQ(std::vector<float>(f.taps, f.taps + 512), taps);
    for (int n = 0; n < 80; ++n) {
        // Sub-block 3 covers samples 48 to 63.
        if (n < 48 || n >= 64) {
            EXPECT_EQ(core->errorBlock[n], -1.5f);
            continue;
        }
        const int i = n - 48;
        // No clamp is applied here, so the comparison holds only while the estimate stays within
        // the 16-bit range; with these scales it is typically in the hundreds.
        double y = FilterDot(512, f.farHistoryF + 79 - n + 40, f.taps);
        EXPECT_EQ(core->echoEstimate[i], static_cast<float>(y));
        EXPECT_EQ(core->errorBlock[n], static_cast<float>(near[n] - y));
    }
}

TEST(AdaptiveFilter, TapsMoveSampleBySampleWithTheSubBlockStep)
{
    auto core = MakeCore();
    AdaptiveFilter& f = core->filter;
    for (int m = 0; m < kFarHistoryLength; ++m)
        f.farHistoryF[m] = static_cast<float>((m * 37) % 201 - 100);
    f.windowEnergy = 1.5e6f;  // about the energy of the 527 samples read
    f.stepSize = 0.5f;
    f.farDelay = 3;
    core->adaptEnabled = 1;
    EnterSubBlock(*core, 0);
    int16_t near[80];
    for (int n = 0; n < 80; ++n)
        near[n] = static_cast<int16_t>((n * 913) % 2001 - 1000);

    // With all taps zero the first error is the near-end sample and the first update is e x mu x x.
    const float mu = static_cast<float>(0.5 / (1348.96484375 + 1.5e6));
    std::vector<float> ref(512, 0.0f);
    float expectedError[16];
    for (int i = 0; i < 16; ++i) {
        // The window starts at entry 82 for the first sample and at 67 for the last, so entries 67
        // to 593 are read, 527 in all.
        const float* x = f.farHistoryF + 79 - i + 3;
        const double y = std::clamp(SlowDot(512, x, ref.data()), -32768.0, 32767.0);
        const double e = near[i] - y;
        expectedError[i] = static_cast<float>(e);
        // The update uses the double error, not the float stored in errorBlock, and the gain is
        // rounded to float once before it multiplies the history.
        const float g = static_cast<float>(e * mu);
        for (int j = 0; j < 512; ++j)
            ref[j] = static_cast<float>(ref[j] + static_cast<double>(g) * x[j]);
    }
    FilterSubBlock(near, *core, NothingHeld());
    EXPECT_EQ(f.normalisedStep, mu);
    EXPECT_EQ(core->errorBlock[0], static_cast<float>(near[0]));
    EXPECT_NE(core->echoEstimate[1], 0.0f);  // the first update already shapes the second estimate
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(core->errorBlock[i], expectedError[i]);
    // Exact equality of all 512 taps also catches an update that is skipped, reordered or rounded
    // differently.
    EXPECT_EQ(std::vector<float>(f.taps, f.taps + 512), ref);
}
