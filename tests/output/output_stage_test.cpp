#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "core/core_state.h"
#include "output/output_stage.h"
#include "support/processor_levels.h"

namespace {

// A core with the output stage in its initial state, every sub-block in NoNearSpeech and unsuppressed.
struct MixFixture {
    std::unique_ptr<CoreState> core = std::make_unique<CoreState>();
    int16_t out[kBlockLength] = {};

    explicit MixFixture(int32_t rateFactor = 1)
    {
        core->rateFactor = rateFactor;
        OutputMixInit(core->mix);
        SetBlock(1, 0);
    }

    void SetBlock(int16_t state, int16_t suppress)
    {
        for (int32_t k = 0; k < kSubBlocksPerBlock; ++k) {
            core->talkStateParams.talkStateBySubBlock[k] = state;
            core->talkStateParams.suppressBySubBlock[k] = suppress;
        }
    }

    void SetSignals(float cancelled, float noise)
    {
        for (int32_t n = 0; n < kBlockLength; ++n) {
            core->cancelledBlock[n] = cancelled;
            core->comfortNoiseBlock[n] = noise;
        }
    }

    void Run(int blocks = 1)
    {
        for (int b = 0; b < blocks; ++b)
            MixOutputBlock(core->cancelledBlock, core->comfortNoiseBlock, core->talkStateParams, core->levelTrackers,
                           core->rateFactor, core->mix, out);
    }
};

}  // namespace

TEST(MixOutputBlock, WithoutSuppressionTheCancelledSignalIsSaturatedAndTruncated)
{
    struct Case { float cancelled; int16_t expected; };
    for (const Case c : {Case{1.9f, 1}, {-1.9f, -1}, {40000.5f, 32767}, {-40000.5f, -32768}, {32767.9f, 32767},
                         {-32768.9f, -32768}, {-0.5f, 0}}) {
        SCOPED_TRACE(c.cancelled);
        MixFixture f;
        f.SetSignals(c.cancelled, 12345.0f);  // the noise must not leak in
        f.Run();
        for (int16_t sample : f.out)
            EXPECT_EQ(sample, c.expected);
        EXPECT_EQ(f.core->mix.weight, 0.0f);
    }
}

TEST(MixOutputBlock, WeightRampsBySamplesUpToTheLimitAndBackToExactlyZero)
{
    MixFixture f;
    f.SetSignals(0.0f, 3200.0f);  // output = 100 x weight at scale 32
    f.SetBlock(1, 1);
    f.Run();
    EXPECT_EQ(f.out[0], 100);    // 1/32 of the noise
    EXPECT_EQ(f.out[30], 3100);  // 31/32
    for (int32_t n = 31; n < kBlockLength; ++n)
        EXPECT_EQ(f.out[n], 3152) << n;  // held at 31.52: 1.5 % of the cancelled signal remains
    EXPECT_EQ(f.core->mix.weight, 31.52f);
    EXPECT_EQ(f.core->mix.scale, 32.0f);

    f.SetSignals(10000.0f, 0.0f);
    f.Run();
    EXPECT_EQ(f.out[0], 149);  // (32 - 31.52) / 32 of it; the stored limit is a hair above 31.52, so 149.99...

    f.SetBlock(1, 0);
    f.SetSignals(0.0f, 3200.0f);
    f.Run();
    EXPECT_EQ(f.out[0], 3052);  // 30.52
    EXPECT_EQ(f.out[30], 52);   // 0.52
    for (int32_t n = 31; n < kBlockLength; ++n)
        EXPECT_EQ(f.out[n], 0) << n;
    EXPECT_EQ(f.core->mix.weight, 0.0f);
}

TEST(MixOutputBlock, TalkStateChangeChoosesTheScaleAndKeepsTheMixProportion)
{
    struct Case { int16_t from, to; float echoPower; float scale; };
    for (const Case c : {Case{1, 2, 0.0f, 32.0f}, {1, 3, 0.0f, 32.0f}, {1, 2, 1e9f, 32.0f}, {1, 4, 0.0f, 1600.0f},
                         {1, 4, 26053998.0f, 1600.0f}, {1, 4, 26054000.0f, 32.0f}, {2, 1, 0.0f, 1600.0f},
                         {3, 4, 0.0f, 1600.0f}, {4, 3, 26054000.0f, 32.0f}}) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " at " << c.echoPower);
        MixFixture f;
        f.core->mix.prevTalkState = c.from;
        f.core->mix.weight = 30.0f;
        f.core->mix.talkStateRun = 7;
        f.core->levelTrackers.echoEstimatePower = c.echoPower;
        f.SetBlock(c.to, 1);
        f.core->talkStateParams.talkStateBySubBlock[0] = c.from;  // the change happens at sub-block 1
        f.core->talkStateParams.suppressBySubBlock[0] = 0;
        f.Run();
        EXPECT_EQ(f.core->mix.scale, c.scale);
        EXPECT_EQ(f.core->mix.prevScale, c.scale);
        EXPECT_EQ(f.core->mix.prevTalkState, c.to);
        EXPECT_EQ(f.core->mix.talkStateRun, 3);
        // 16 samples of decay to 14 at the old scale, the weight rescaled, then 64 samples of rise.
        const float fastLimit = c.to == 4 ? 16.0f : 31.52f;
        const float expected = c.scale == 32.0f ? fastLimit : 14.0f * 50.0f + 64.0f;
        EXPECT_EQ(f.core->mix.weight, expected);
    }
}

TEST(MixOutputBlock, EnteringHangoverAboveHalfTheScaleStepsToTheHalfLimit)
{
    MixFixture f;
    f.SetSignals(0.0f, 3200.0f);
    f.SetBlock(1, 1);
    f.Run();  // weight at 31.52 of 32
    f.SetBlock(4, 1);
    f.Run();  // 1 -> 4 with a quiet echo estimate: scale 1600, weight x 50, limit 800
    EXPECT_EQ(f.core->mix.scale, 1600.0f);
    EXPECT_EQ(f.out[0], 1600);  // half of the noise at once
    EXPECT_EQ(f.core->mix.weight, 800.0f);

    f.SetBlock(4, 0);
    f.Run();
    EXPECT_EQ(f.core->mix.weight, 720.0f);  // 1 per sample at either scale
}

TEST(MixOutputBlock, LongStayInOneStateForcesTheFastScale)
{
    for (int32_t rateFactor : {1, 2}) {
        SCOPED_TRACE(rateFactor);
        MixFixture f(rateFactor);
        f.SetBlock(4, 1);
        f.Run();  // 1 -> 4 at sub-block 0: run 0, then 4 after the block
        EXPECT_EQ(f.core->mix.scale, 1600.0f);
        // The run reaches 500 x rateFactor at sub-block 0 of block 100 x rateFactor.
        f.Run(100 * rateFactor - 1);
        EXPECT_EQ(f.core->mix.talkStateRun, 500 * rateFactor - 1);
        EXPECT_EQ(f.core->mix.scale, 1600.0f);
        EXPECT_EQ(f.core->mix.weight, 800.0f);
        f.Run();
        EXPECT_EQ(f.core->mix.scale, 32.0f);
        EXPECT_EQ(f.core->mix.weight, 16.0f);  // 800 / 1600 = 16 / 32
        EXPECT_EQ(f.core->mix.talkStateRun, 500 * rateFactor + 4);  // not reset by the forced switch

        f.SetBlock(4, 0);
        f.Run();
        EXPECT_EQ(f.core->mix.weight, 0.0f);  // now 50 times faster
        EXPECT_EQ(f.core->mix.scale, 32.0f);
    }
}

TEST(MixOutputBlock, WeightClearedByARestoreClimbsAgainFromZero)
{
    MixFixture f;
    f.SetSignals(0.0f, 3200.0f);
    f.SetBlock(1, 1);
    f.Run();
    f.core->mix.weight = 0.0f;  // what the filter restore does
    f.Run();
    EXPECT_EQ(f.out[0], 100);
    EXPECT_EQ(f.out[30], 3100);
    EXPECT_EQ(f.core->mix.scale, 32.0f);
}

// The mix at every processor level gives the baseline's samples, also for signals beyond the sample
// range, over changes of state and suppression.
TEST(MixOutputBlock, EveryProcessorLevelGivesTheBaselineSamples)
{
    std::vector<std::vector<int16_t>> baseline;
    ForEachProcessorLevel([&](ProcessorLevel level) {
        std::mt19937 rng(21);
        std::uniform_real_distribution<float> wide(-70000.0f, 70000.0f);
        MixFixture f;
        for (int b = 0; b < 60; ++b) {
            for (int32_t n = 0; n < kBlockLength; ++n) {
                f.core->cancelledBlock[n] = wide(rng);
                f.core->comfortNoiseBlock[n] = wide(rng) / 8.0f;
            }
            f.SetBlock(static_cast<int16_t>(rng() % 4), static_cast<int16_t>(rng() % 2));
            f.Run();
            const std::vector<int16_t> out(f.out, f.out + kBlockLength);
            if (level == ProcessorLevel::Baseline)
                baseline.push_back(out);
            else
                ASSERT_EQ(out, baseline[b]) << "block " << b;
        }
    });
}
