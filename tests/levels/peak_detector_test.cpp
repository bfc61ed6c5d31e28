#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "core/adaptive_filter.h"
#include "core/core_state.h"
#include "levels/peak_detector.h"
#include "support/processor_levels.h"

namespace {

using Block = std::array<int16_t, 80>;

std::unique_ptr<CoreState> MakeCore(int32_t rateFactor)
{
    auto core = std::make_unique<CoreState>();
    std::memset(core.get(), 0, sizeof(CoreState));
    core->rateFactor = rateFactor;
    PeakDetectorInit(core->peak);
    return core;
}

// Near-end block with `count` samples of `magnitude` (alternating sign) from sample `first` on.
Block NearBurst(int first, int count, int16_t magnitude)
{
    Block near{};
    for (int i = first; i < first + count; ++i)
        near[i] = static_cast<int16_t>(i % 2 ? -magnitude : magnitude);
    return near;
}

// One block as the pipeline runs it: the far-end samples enter the history, then the detector.
void RunBlock(CoreState& core, const Block& far, const Block& near)
{
    PushFarHistory(far.data(), core.filter, 80);
    UpdatePeakDetector(far.data(), near.data(), FarHistory16(core.filter), static_cast<int16_t>(core.filter.farDelay),
                       core.rateFactor, core.peak);
}

}  // namespace

TEST(PeakDetector, InitClearsTheHistoryTheFlagAndTheThreshold)
{
    auto core = MakeCore(1);
    std::memset(core->peak.peaks, 0x55, sizeof core->peak.peaks);
    core->peak.doubleTalk = 1;
    core->peak.doubleTalkHold = 7;
    core->peak.thresholdFactor = 3.0f;
    core->peak.thresholdMatured = 1;
    core->peak.thresholdCycle = 40;
    EXPECT_EQ(PeakDetectorInit(core->peak), 0);
    for (int16_t p : core->peak.peaks)
        ASSERT_EQ(p, 0);
    EXPECT_EQ(core->peak.doubleTalk, 0);
    EXPECT_EQ(core->peak.doubleTalkHold, 0);
    EXPECT_EQ(core->peak.thresholdFactor, 0.25f);
    EXPECT_EQ(core->peak.thresholdMatured, 0);
    EXPECT_EQ(core->peak.thresholdCycle, 0);
}

TEST(PeakDetector, MoreThanFiveTimesRateFactorLoudSamplesSetTheFlag)
{
    // Silent far end: every nonzero near-end sample counts, a zero never does.
    struct Case { int32_t rf; int count; int16_t flag; };
    for (const Case c : {Case{1, 5, 0}, Case{1, 6, 1}, Case{2, 10, 0}, Case{2, 11, 1}}) {
        SCOPED_TRACE(testing::Message() << "rf " << c.rf << " samples " << c.count);
        auto core = MakeCore(c.rf);
        RunBlock(*core, Block{}, NearBurst(30, c.count, 1));
        EXPECT_EQ(core->peak.doubleTalk, c.flag);
        EXPECT_EQ(core->peak.doubleTalkHold, c.flag ? 8 * c.rf : 0);
    }
    auto core = MakeCore(1);
    RunBlock(*core, Block{}, Block{});
    EXPECT_EQ(core->peak.doubleTalk, 0);
}

TEST(PeakDetector, NearSampleMustExceedHalfTheFarReferenceAtRatioQuarter)
{
    // Reference 1000 from the history, or from the delayed far end in the block before the burst.
    struct Case { bool fromHistory; int16_t magnitude; int16_t flag; };
    for (const Case c : {Case{true, 500, 0}, Case{true, 501, 1}, Case{false, 500, 0}, Case{false, 501, 1}}) {
        SCOPED_TRACE(testing::Message() << (c.fromHistory ? "history " : "delayed ") << c.magnitude);
        auto core = MakeCore(1);
        Block far{};
        if (c.fromHistory)
            core->peak.peaks[5] = 1000;
        else
            far[10] = -1000;
        RunBlock(*core, far, NearBurst(10, 6, c.magnitude));
        EXPECT_EQ(core->peak.doubleTalk, c.flag);
    }
}

TEST(PeakDetector, ReferenceRisesThroughTheBlockAndIsNeverReset)
{
    // The delayed far end holds a single peak of 1000 at sample 40 (delay 0); samples before it meet
    // a reference of 0, samples after it still meet 1000.
    struct Case { int first; int16_t magnitude; int16_t flag; };
    for (const Case c : {Case{0, 400, 1}, Case{35, 400, 0}, Case{41, 400, 0}, Case{70, 400, 0}, Case{70, 501, 1}}) {
        SCOPED_TRACE(testing::Message() << "from " << c.first << " magnitude " << c.magnitude);
        auto core = MakeCore(1);
        Block far{};
        far[40] = 1000;
        RunBlock(*core, far, NearBurst(c.first, 6, c.magnitude));
        EXPECT_EQ(core->peak.doubleTalk, c.flag);
    }
}

// The flag against the counting rule written out, on random blocks whose counts lie around the
// threshold: the running peak of the delayed far end (starting from the compared history peaks), its
// square times the ratio in double, and a strict comparison with the near square; at every level.
TEST(PeakDetector, CountFollowsTheRunningPeakSampleBySample)
{
    ForEachProcessorLevel([&](ProcessorLevel) {
        std::mt19937 rng(80);
        int flagged = 0;
        for (int trial = 0; trial < 400; ++trial) {
            auto core = MakeCore(1);
            core->filter.farDelay = static_cast<int32_t>(rng() % 400);
            core->peak.thresholdFactor = std::ldexp(static_cast<float>(rng() % 1000 + 1), -10);
            const int16_t historyPeak = static_cast<int16_t>(rng() % 3000);
            for (int16_t& p : core->peak.peaks)
                p = static_cast<int16_t>(rng() % (historyPeak + 1));
            for (int16_t& h : std::span(FarHistory16(core->filter), kFarHistoryLength))
                h = static_cast<int16_t>(static_cast<int>(rng() % 4001) - 2000);
            // A quiet near end with up to eight loud samples, so that counts fall on both sides of six.
            Block far{}, near{};
            for (int i = 0; i < 80; ++i) {
                far[i] = static_cast<int16_t>(rng() % 16 == 0 ? -32768 : static_cast<int>(rng() % 20001) - 10000);
                near[i] = static_cast<int16_t>(static_cast<int>(rng() % 41) - 20);
            }
            for (int loud = static_cast<int>(rng() % 9); loud > 0; --loud)
                near[rng() % 80] = static_cast<int16_t>(rng() % 8 == 0 ? -32768 : static_cast<int>(rng() % 65536) - 32768);
            PushFarHistory(far.data(), core->filter, 80);
            const int32_t d = core->filter.farDelay;
            int32_t peak = -32768;
            for (int b = 0; b < 6; ++b)
                peak = std::max<int32_t>(peak, core->peak.peaks[d / 80 + b]);
            int count = 0;
            for (int i = 0; i < 80; ++i) {
                const int16_t x = FarHistory16(core->filter)[d + 79 - i];
                peak = std::max<int32_t>(peak, x == -32768 ? 32767 : std::abs(x));
                count += static_cast<double>(peak * peak) * core->peak.thresholdFactor < near[i] * near[i];
            }
            UpdatePeakDetector(far.data(), near.data(), FarHistory16(core->filter), static_cast<int16_t>(d), 1,
                               core->peak);
            ASSERT_EQ(core->peak.doubleTalk, count > 5 ? 1 : 0) << trial << " count " << count;
            flagged += count > 5;
        }
        EXPECT_GT(flagged, 50);
        EXPECT_LT(flagged, 350);
    });
}

TEST(PeakDetector, MostNegativeFarSampleCountsAs32767)
{
    // 16384^2 exceeds 0.25 x 32767^2 but equals 0.25 x 32768^2.
    auto core = MakeCore(1);
    Block far{};
    far[0] = -32768;
    RunBlock(*core, far, NearBurst(0, 6, 16384));
    EXPECT_EQ(core->peak.doubleTalk, 1);
    EXPECT_EQ(core->peak.peaks[0], 32767);
}

TEST(PeakDetector, FlagHoldsForEightTimesRateFactorBlocks)
{
    struct Case { int32_t rf; int lastHeld; };
    for (const Case c : {Case{1, 18}, Case{2, 26}}) {
        SCOPED_TRACE(c.rf);
        auto core = MakeCore(c.rf);
        for (int block = 1; block <= c.lastHeld + 2; ++block) {
            SCOPED_TRACE(block);
            RunBlock(*core, Block{}, block == 10 ? NearBurst(0, 80, 100) : Block{});
            EXPECT_EQ(core->peak.doubleTalk, block >= 10 && block <= c.lastHeld ? 1 : 0);
            EXPECT_EQ(core->peak.doubleTalkHold, block >= 10 && block <= c.lastHeld ? c.lastHeld - block : 0);
        }
    }

    // A detection while the hold runs re-arms it.
    auto core = MakeCore(1);
    RunBlock(*core, Block{}, NearBurst(0, 80, 100));
    RunBlock(*core, Block{}, Block{});
    RunBlock(*core, Block{}, Block{});
    EXPECT_EQ(core->peak.doubleTalkHold, 6);
    RunBlock(*core, Block{}, NearBurst(0, 80, 100));
    EXPECT_EQ(core->peak.doubleTalkHold, 8);
}

TEST(PeakDetector, LongestDelayReadsHistoryEntries25To30AndFarEntries2048To2127)
{
    // Near burst at samples 74..79; a loud entry inside the read ranges silences it, one outside does not.
    // Entry 2048 is the delayed far end of sample 79 alone, which leaves five counted samples: no flag.
    struct Case { bool peakEntry; int index; int16_t flag; };
    const Case cases[] = {
        {true, 24, 1},  {true, 25, 0},  {true, 30, 0},  {true, 31, 1},
        {false, 2047, 1}, {false, 2048, 0}, {false, 2053, 0}, {false, 2127, 0}, {false, 2128, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.peakEntry ? "peak entry " : "far entry ") << c.index);
        auto core = MakeCore(1);
        std::vector<int16_t> history(kFarHistoryLength, 0);
        if (c.peakEntry)
            core->peak.peaks[c.index] = 30000;
        else
            history[c.index] = 30000;
        const Block near = NearBurst(74, 6, 1000);
        const Block far{};
        UpdatePeakDetector(far.data(), near.data(), history.data(), 2048, 1, core->peak);
        EXPECT_EQ(core->peak.doubleTalk, c.flag);
    }
}

TEST(PeakDetector, BlockPeakEntersTheHistoryOnlyAfterItsTest)
{
    auto core = MakeCore(1);
    for (int j = 0; j < 1097; ++j)
        core->peak.peaks[j] = static_cast<int16_t>(j % 7);
    Block far{};
    far[79] = -1200;  // reached by the delayed far end only at the last sample
    RunBlock(*core, far, NearBurst(0, 6, 600));
    EXPECT_EQ(core->peak.doubleTalk, 1);
    EXPECT_EQ(core->peak.doubleTalkHold, 8);
    EXPECT_EQ(core->peak.peaks[0], 1200);
    for (int j = 1; j < 1097; ++j)
        ASSERT_EQ(core->peak.peaks[j], (j - 1) % 7);

    // The next block meets that peak through the history (600^2 equals 0.25 x 1200^2, which does not
    // count): no new detection, the hold runs down.
    RunBlock(*core, Block{}, NearBurst(0, 6, 600));
    EXPECT_EQ(core->peak.doubleTalk, 1);
    EXPECT_EQ(core->peak.doubleTalkHold, 7);
}
