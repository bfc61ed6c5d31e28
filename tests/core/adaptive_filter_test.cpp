/*
 * Checks the adaptive filter's far-end history, its normalised step and the filtering of one
 * sub-block. PushFarHistory keeps a 16-bit and a float copy of the samples, newest first;
 * FilterSubBlock reads the float copy at an offset given by delay and sample, writes the clamped
 * estimate and the error, and moves the taps when adaptation is on. Tests of the filter fill the
 * history directly and call EnterSubBlock first, since subBlockStart selects the part of the block
 * that is worked on. Indices differ between the outputs: echoEstimate counts from the start of the
 * sub-block, errorBlock from the start of the block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>
#include <span>
#include <vector>

#include "core/adaptive_filter.h"
#include "core/filter/filter_kernels.h"
#include "dsp/processor_level.h"
#include "support/core_test_support.h"
#include "support/filter_reference.h"
#include "support/fresh_scratch.h"

// The history steps its start down block by block and moves up once its room below is used up; both
// copies must read as the history moved by one block at a time, across several moves and with blocks
// shorter than a full one.
TEST(AdaptiveFilter, FarHistoryKeepsTheLatestSamplesNewestFirstAcrossItsMoves)
{
    auto core = MakeCore();
    AdaptiveFilter& f = core->filter;
    std::vector<int16_t> expected(kFarHistoryLength, 0);
    std::mt19937 rng(11);
    for (int32_t block = 0; block < 3 * kFarHistoryBlocks + 5; ++block) {
        // The occasional block of 16 puts the start at offsets that are not multiples of 80, so
        // the moves are also tested from uneven positions.
        const int16_t n = block % 7 == 3 ? 16 : 80;
        int16_t samples[80];
        for (int16_t j = 0; j < n; ++j)
            samples[j] = static_cast<int16_t>(static_cast<int32_t>(rng() % 65536) - 32768);
        PushFarHistory(samples, f, n);
        // The reversed range puts the block's last sample at entry 0, and the resize drops the
        // oldest entries from the far end.
        expected.insert(expected.begin(), std::make_reverse_iterator(samples + n), std::make_reverse_iterator(samples));
        expected.resize(kFarHistoryLength);
        // The whole history must lie inside its store after every push, whether the start stepped
        // down or was moved back up.
        ASSERT_GE(f.farHistoryStart, 0);
        ASSERT_LE(f.farHistoryStart + kFarHistoryLength, kFarHistoryStore);
        for (int32_t m = 0; m < kFarHistoryLength; ++m) {
            ASSERT_EQ(FarHistory16(f)[m], expected[m]) << "block " << block << " entry " << m;
            ASSERT_EQ(FarHistoryF(f)[m], static_cast<float>(expected[m])) << "block " << block << " entry " << m;
        }
    }
}

TEST(AdaptiveFilter, NormalisedStepFollowsStepSizeAndWindowEnergy)
{
    auto core = MakeCore();
    AdaptiveFilter& f = core->filter;
    UpdateNormalisedStep(f);
    // A fresh core has a step size of 1 and no window energy, so the constant alone is the
    // divisor. It keeps the division finite during silence.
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
        for (int m = 0; m < kFarHistoryLength; ++m)
            FarHistoryF(f)[m] = static_cast<float>(m + 1);
        f.farDelay = c.farDelay;
        f.taps[c.tap] = 1.0f;
        core->control.adaptEnabled = 0;
        EnterSubBlock(*core, c.subBlock);
        int16_t near[80];
        for (int n = 0; n < 80; ++n)
            near[n] = static_cast<int16_t>(3 * n);
        FilterSubBlock(near, core->subBlockStart, core->control.adaptEnabled != 0, core->filter, core->echoEstimate,
                       core->errorBlock, NothingHeld());
        for (int i = 0; i < 16; ++i) {
            const int n = 16 * c.subBlock + i;
            const int entry = 79 - n + c.farDelay + c.tap;
            // The furthest read, with delay 2048, sample 0 and tap 511, is entry 79 + 2048 + 511 =
            // 2638.
            ASSERT_LE(entry, 2638);
            EXPECT_EQ(core->echoEstimate[i], static_cast<float>(entry + 1));
            EXPECT_EQ(core->errorBlock[n], static_cast<float>(3 * n - (entry + 1)));
        }
    }
}

TEST(AdaptiveFilter, EstimateIsClampedBeforeTheSubtraction)
{
    struct Case { float tap; int16_t near; float estimate; float error; };
    // The first product is 4 x 20000 = 80000, limited to 32767, and the error is -32768 - 32767 =
    // -65535. The error itself is not limited to 16 bits, so code that reads errorBlock has to
    // accept twice the sample range.
    for (const Case c : {Case{4.0f, -32768, 32767.0f, -65535.0f}, {-4.0f, 32767, -32768.0f, 65535.0f},
                         {1.0f, 0, 20000.0f, -20000.0f}}) {
        SCOPED_TRACE(c.tap);
        auto core = MakeCore();
        core->control.adaptEnabled = 0;
        for (float& h : std::span(FarHistoryF(core->filter), kFarHistoryLength))
            h = 20000.0f;
        core->filter.taps[0] = c.tap;
        EnterSubBlock(*core, 1);
        int16_t near[80];
        for (int16_t& s : near)
            s = c.near;
        FilterSubBlock(near, core->subBlockStart, core->control.adaptEnabled != 0, core->filter, core->echoEstimate,
                       core->errorBlock, NothingHeld());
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
        FarHistoryF(f)[m] = std::round(hist[m]);
    f.farDelay = 40;
    for (int k = 0; k < 80; ++k)
        core->errorBlock[k] = -1.5f;
    core->control.adaptEnabled = 0;
    EnterSubBlock(*core, 3);
    int16_t near[80];
    for (int n = 0; n < 80; ++n)
        near[n] = static_cast<int16_t>(100 * n - 4000);
    FilterSubBlock(near, core->subBlockStart, core->control.adaptEnabled != 0, core->filter, core->echoEstimate,
                   core->errorBlock, NothingHeld());

    EXPECT_EQ(std::vector<float>(f.taps, f.taps + 512), taps);
    for (int n = 0; n < 80; ++n) {
        if (n < 48 || n >= 64) {
            EXPECT_EQ(core->errorBlock[n], -1.5f);
            continue;
        }
        const int i = n - 48;
        double y = FilterDot(512, FarHistoryF(f) + 79 - n + 40, f.taps);
        EXPECT_EQ(core->echoEstimate[i], static_cast<float>(y));
        // The error is taken from the double estimate, not from the float stored in echoEstimate,
        // so the two may not add up exactly to the near-end sample.
        EXPECT_EQ(core->errorBlock[n], static_cast<float>(near[n] - y));
    }
}

TEST(AdaptiveFilter, TapsMoveSampleBySampleWithTheSubBlockStep)
{
    auto core = MakeCore();
    AdaptiveFilter& f = core->filter;
    for (int m = 0; m < kFarHistoryLength; ++m)
        FarHistoryF(f)[m] = static_cast<float>((m * 37) % 201 - 100);
    f.windowEnergy = 1.5e6f;  // about the energy of the 527 samples read
    f.stepSize = 0.5f;
    f.farDelay = 3;
    core->control.adaptEnabled = 1;
    EnterSubBlock(*core, 0);
    int16_t near[80];
    for (int n = 0; n < 80; ++n)
        near[n] = static_cast<int16_t>((n * 913) % 2001 - 1000);

    // With all taps zero the first error is the near-end sample and the first update is e x mu x x.
    const float mu = static_cast<float>(0.5 / (1348.96484375 + 1.5e6));
    std::vector<float> ref(512, 0.0f);
    float expectedError[16];
    for (int i = 0; i < 16; ++i) {
        // Each later sample reads one entry newer, so the window slides towards the front of the
        // history while the taps keep their places.
        const float* x = FarHistoryF(f) + 79 - i + 3;
        const double y = std::clamp(SlowDot(512, x, ref.data()), -32768.0, 32767.0);
        const double e = near[i] - y;
        expectedError[i] = static_cast<float>(e);
        // The gain is rounded to float once per sample, and each tap is then rounded only after
        // its product has been added in double. For the first sample the error is -1000, the gain
        // about -3.33e-4 and the entry read by tap 0 is -81, so that tap becomes about 0.027.
        const float g = static_cast<float>(e * mu);
        for (int j = 0; j < 512; ++j)
            ref[j] = static_cast<float>(ref[j] + static_cast<double>(g) * x[j]);
    }
    FilterSubBlock(near, core->subBlockStart, core->control.adaptEnabled != 0, core->filter, core->echoEstimate,
                   core->errorBlock, NothingHeld());
    EXPECT_EQ(f.normalisedStep, mu);
    EXPECT_EQ(core->errorBlock[0], static_cast<float>(near[0]));
    EXPECT_NE(core->echoEstimate[1], 0.0f);  // the first update already shapes the second estimate
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(core->errorBlock[i], expectedError[i]);
    EXPECT_EQ(std::vector<float>(f.taps, f.taps + 512), ref);
}
