/*
 * Checks smoothed signal powers, 200-entry windows of power minima and the noise floors that
 * follow them, largely against exact float values. Input goes in as 16-sample sub-blocks, five to
 * a block; the sub-block and block numbers passed with it decide when windows start, when a new
 * entry opens and which smoothing factor applies. Tests initialise a LevelTrackers, often
 * overwrite fields to isolate one rule, then call the updates. NoMinimaKnown() has the windows
 * scanned, while a WindowMinima kept by the caller carries minima between calls; the last test
 * holds the two against each other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>

#include "levels/level_trackers.h"
#include "support/fresh_scratch.h"

namespace {

using Block16 = std::array<int16_t, 16>;
using BlockF = std::array<float, 16>;

Block16 Constant16(int16_t x)
{
    Block16 b;
    b.fill(x);
    return b;
}

BlockF ConstantF(float x)
{
    BlockF b;
    b.fill(x);
    return b;
}

bool AllEqual(const float* w, int n, float v)
{
    for (int i = 0; i < n; ++i)
        if (w[i] != v)
            return false;
    return true;
}

// The conversion rounds to nearest and can land above x; one step down then gives the float just
// below. The bound tests need this because a double constant such as 26.054 falls between two
// floats.
float LargestFloatNotAbove(double x)
{
    float f = static_cast<float>(x);
    return f > x ? std::nextafter(f, -1e30f) : f;
}

// Freezes every smoothed power at the value the test writes into it.
void FreezePowers(LevelTrackers& lv)
{
    // A power becomes a x (level of the new sub-block) + (1 - a) x old power, so a = 0 keeps the
    // old value whatever the signal. LevelTrackersInit sets this field, so the call has to come
    // after it.
    lv.powerSmoothing = 0.0f;
}

}  // namespace

TEST(LevelTrackers, InitialValuesAtBothRates)
{
    struct Case { int32_t rf; float power, floorSmoothing, farEnergySmoothing; };
    // Twice the rate means twice as many sub-blocks a second, so the factors halve and the time
    // constants stay the same.
    for (const Case c : {Case{1, 0.2f, 0.0001f, 0.00024f}, Case{2, 0.1f, 0.00005f, 0.00012f}}) {
        SCOPED_TRACE(c.rf);
        LevelTrackers lv;
        // Fills the struct with a pattern first, so a field that Init leaves out cannot pass by
        // already holding its value.
        std::memset(&lv, 0x7f, sizeof lv);
        EXPECT_EQ(LevelTrackersInit(c.rf, lv), 0);
        EXPECT_EQ(lv.powerSmoothing, c.power);
        EXPECT_EQ(lv.farFloorSmoothing, c.floorSmoothing);
        EXPECT_EQ(lv.nearFloorSmoothing, c.floorSmoothing);
        EXPECT_EQ(lv.cancelledFloorSmoothing, c.floorSmoothing);
        EXPECT_EQ(lv.farEnergySmoothing, c.farEnergySmoothing);
        for (float p : {lv.farPower, lv.nearPower, lv.errorPower, lv.cancelledPower, lv.echoEstimatePower,
                        lv.farEnergySmoothed, lv.farPeakLevel, lv.farNoiseFloor})
            EXPECT_EQ(p, 2605.4f);
        EXPECT_EQ(lv.filterEnergy, 0.01f);
        // The near and cancelled floors and windows start 100 times higher than the far ones: 100
        // x 2605.4.
        EXPECT_EQ(lv.nearNoiseFloor, 260540.0f);
        EXPECT_EQ(lv.cancelledNoiseFloor, 260540.0f);
        EXPECT_TRUE(AllEqual(lv.farPowerHistory, 200, 2605.4f));
        EXPECT_TRUE(AllEqual(lv.farMinWindow, 200, 2605.4f));
        EXPECT_TRUE(AllEqual(lv.nearMinWindow, 200, 260540.0f));
        EXPECT_TRUE(AllEqual(lv.cancelledMinWindow, 200, 260540.0f));
        EXPECT_EQ(lv.farMinIndex, 0);
        EXPECT_EQ(lv.nearMinIndex, 0);
        EXPECT_EQ(lv.cancelledMinIndex, 0);
    }
}

TEST(LevelTrackers, OneSubBlockOfHundredsGivesTheWorkedFarPower)
{
    LevelTrackers lv;
    LevelTrackersInit(1, lv);
    const Block16 far = Constant16(100), near = Constant16(-100);
    UpdateInputLevels(far.data(), near.data(), 0, 1, 1, 1, lv, NoMinimaKnown());
    // 0.2 x 10000 + 0.8 x 2605.4, with the float 0.2 and 2605.4 evaluated in double.
    EXPECT_EQ(lv.farPower, 0x1.fe8a3cp+11f);
    EXPECT_NEAR(lv.farPower, 4084.32, 0.001);
    EXPECT_EQ(lv.nearPower, lv.farPower);

    // The float signals are smoothed the same way.
    const BlockF error = ConstantF(100.0f), echo = ConstantF(-100.0f), cancelled = ConstantF(100.0f);
    UpdateErrorLevels(error.data(), echo.data(), lv);
    UpdateCancelledLevel(cancelled.data(), 0, 1, 0, 1, lv, NoMinimaKnown());
    EXPECT_EQ(lv.errorPower, lv.farPower);
    EXPECT_EQ(lv.echoEstimatePower, lv.farPower);
    EXPECT_EQ(lv.cancelledPower, lv.farPower);
}

TEST(LevelTrackers, StartUpFloorsAtBlockFiveIgnoreTheSignals)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    float floors[2], farFloors[2];
    // Run 0 is silent, run 1 has a random near end and a far end of 3000. The floors must still
    // agree to the last bit, as the windows stay at their initial values.
    for (int run = 0; run < 2; ++run) {
        LevelTrackers lv;
        LevelTrackersInit(1, lv);
        // Four blocks of five sub-blocks are 20 updates, the last ones before the windows start at
        // block 5 for rf 1.
        for (int32_t block = 1; block <= 4; ++block)
            for (int32_t k = 0; k < 5; ++k) {
                Block16 near = Constant16(0);
                if (run == 1)
                    for (int16_t& s : near)
                        s = static_cast<int16_t>(sample(random));
                const Block16 far = Constant16(run == 1 ? 3000 : 0);
                UpdateInputLevels(far.data(), near.data(), k, block, 1, 1, lv, NoMinimaKnown());
            }
        EXPECT_TRUE(AllEqual(lv.nearMinWindow, 200, 260540.0f));
        EXPECT_TRUE(AllEqual(lv.farMinWindow, 200, 2605.4f));
        floors[run] = lv.nearNoiseFloor;
        farFloors[run] = lv.farNoiseFloor;
    }
    EXPECT_EQ(floors[0], floors[1]);
    // Both floors head for 2605.4 x 1.6 = 4168.64, the near one from above.
    EXPECT_EQ(floors[0], 0x1.a1b046p+17f);
    // 0.99^20 x (260540 - 4168.64) + 4168.64
    EXPECT_NEAR(floors[0], 213856.55, 0.1);
    // The far floor rises from 2605.4 toward 4168.64.
    EXPECT_EQ(farFloors[0], farFloors[1]);
    // 4168.64 - 0.99^20 x (4168.64 - 2605.4) is about 2890.
    EXPECT_EQ(farFloors[0], 0x1.6941c4p+11f);
}

TEST(LevelTrackers, StartUpFarFloorFollowsTheDoubleTarget)
{
    // F = 0.99 F + 0.01 x 2605.4 x 1.6f from F = 2605.4f, in double and stored as float (beta 0.01f / rf,
    // the target the double 2605.4). At 8000 Hz a target rounded to 2605.4f gives one unit less in the
    // last place from sub-block 13 on.
    struct Case { int32_t rf, subBlock; float floor; };
    // The first row by hand: 0.99 x 2605.4 + 0.01 x 4168.64 = 2621.03. With rf 2 the step is
    // 0.005, which gives 2613.22. Sub-block 45 is the last update of block 9, the last block
    // before the rf 2 windows start.
    const Case table[] = {{1, 1, 0x1.47a108p+11f},  {1, 12, 0x1.5be03ep+11f}, {1, 13, 0x1.5d9ba6p+11f},
                          {1, 14, 0x1.5f529ep+11f}, {1, 15, 0x1.610532p+11f}, {1, 20, 0x1.6941c4p+11f},
                          {2, 1, 0x1.46a6eap+11f},  {2, 16, 0x1.54bc1p+11f},  {2, 45, 0x1.6d224ep+11f}};
    for (const Case c : table) {
        SCOPED_TRACE(testing::Message() << "rf " << c.rf << " sub-block " << c.subBlock);
        LevelTrackers lv;
        LevelTrackersInit(c.rf, lv);
        const Block16 far = Constant16(3000), near = Constant16(-700);
        for (int32_t n = 0; n < c.subBlock; ++n)
            UpdateInputLevels(far.data(), near.data(), n % 5, 1 + n / 5, 1, c.rf, lv, NoMinimaKnown());
        EXPECT_EQ(lv.farNoiseFloor, c.floor);
    }
}

TEST(LevelTrackers, WindowsStartAndTakeNewEntriesAtTheirBlocks)
{
    struct Case { int32_t rf, firstActive, firstNewEntry; };
    // A new entry is due at blocks divisible by 4, but not before the window has started: with rf
    // 1 it starts at 5 and opens an entry at 8, with rf 2 it starts at 10 and opens one at 12.
    for (const Case c : {Case{1, 5, 8}, Case{2, 10, 12}}) {
        SCOPED_TRACE(c.rf);
        LevelTrackers lv;
        LevelTrackersInit(c.rf, lv);
        // Samples of 10 pull the powers toward 100, which is below their starting values but above
        // the far window's lower bound of 26.054, so they keep falling and still qualify.
        const Block16 far = Constant16(10), near = Constant16(10);
        const BlockF cancelled = ConstantF(10.0f);
        for (int32_t block = 1; block <= c.firstNewEntry; ++block) {
            for (int32_t k = 0; k < 5; ++k) {
                SCOPED_TRACE(testing::Message() << "block " << block << " sub-block " << k);
                const float farBefore = lv.farMinWindow[0];
                UpdateInputLevels(far.data(), near.data(), k, block, 1, c.rf, lv, NoMinimaKnown());
                UpdateCancelledLevel(cancelled.data(), k, block, 0, c.rf, lv, NoMinimaKnown());

                if (block < c.firstActive) {
                    EXPECT_EQ(lv.farMinWindow[0], 2605.4f);
                    EXPECT_EQ(lv.nearMinWindow[0], 260540.0f);
                } else if (block < c.firstNewEntry) {
                    // The powers fall steadily, so entry 0 follows them.
                    EXPECT_EQ(lv.farMinWindow[0], lv.farPower);
                    EXPECT_EQ(lv.nearMinWindow[0], lv.nearPower);
                }
                // The cancelled window ignores rf: it starts at block 5 and opens entries at 8 and
                // 12 at either rate, so with rf 2 it runs ahead of the other two and reaches index
                // 2.
                if (block < 5) {
                    EXPECT_EQ(lv.cancelledMinWindow[0], 260540.0f);
                } else if (block < 8) {
                    EXPECT_EQ(lv.cancelledMinWindow[0], lv.cancelledPower);
                }

                const int16_t index = block == c.firstNewEntry ? 1 : 0;
                EXPECT_EQ(lv.farMinIndex, index);
                EXPECT_EQ(lv.nearMinIndex, index);
                EXPECT_EQ(lv.cancelledMinIndex, (block >= 8) + (block >= 12));
                // The opening sub-block writes entry 1 only; entry 0 keeps the minimum of the
                // finished period.
                if (block == c.firstNewEntry && k == 0) {
                    EXPECT_EQ(lv.farMinWindow[1], lv.farPower);
                    EXPECT_EQ(lv.farMinWindow[0], farBefore);
                }
            }
        }
        EXPECT_TRUE(AllEqual(lv.farMinWindow + 2, 198, 2605.4f));
    }
}

TEST(LevelTrackers, PowerBoundsOfTheWindowsAreStrict)
{
    // At sub-block 0 of block 8 a qualifying power starts entry 1; one that does not leaves the index at 0.
    // The bounds are double constants: the float nearest to one from below must fail, the next one pass.
    const float justBelowFarLow = LargestFloatNotAbove(26.054);
    const float justAboveFarLow = std::nextafter(justBelowFarLow, 1e9f);
    const float justBelowNearLow = LargestFloatNotAbove(2.6054);
    const float justAboveNearLow = std::nextafter(justBelowNearLow, 1e9f);
    const float high = 2605400.0f, belowHigh = std::nextafter(high, 0.0f);

    struct Case { float power; int16_t tag; int16_t farIndex, nearIndex; };
    // The far window takes powers strictly between 26.054 and 2605400, and only with tag 1. The
    // near window takes those strictly between 2.6054 and 2605400, whatever the tag.
    const Case cases[] = {
        {justBelowFarLow, 1, 0, 1}, {justAboveFarLow, 1, 1, 1}, {high, 1, 0, 0},         {belowHigh, 1, 1, 1},
        {justBelowNearLow, 1, 0, 0}, {justAboveNearLow, 1, 0, 1}, {justAboveFarLow, 0, 0, 1},
        {justAboveFarLow, 2, 0, 1},  {justAboveFarLow, -1, 0, 1},
    };
    const Block16 silence = Constant16(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.power << " tag " << c.tag);
        LevelTrackers lv;
        LevelTrackersInit(1, lv);
        FreezePowers(lv);
        lv.farPower = c.power;
        lv.nearPower = c.power;
        UpdateInputLevels(silence.data(), silence.data(), 0, 8, c.tag, 1, lv, NoMinimaKnown());
        EXPECT_EQ(lv.farMinIndex, c.farIndex);
        EXPECT_EQ(lv.nearMinIndex, c.nearIndex);
        EXPECT_EQ(lv.farMinWindow[1], c.farIndex == 1 ? c.power : 2605.4f);
        EXPECT_EQ(lv.nearMinWindow[1], c.nearIndex == 1 ? c.power : 260540.0f);
    }

    // The cancelled window has no bounds.
    for (float power : {0.0f, 2.0f, 3e9f}) {
        SCOPED_TRACE(power);
        LevelTrackers lv;
        LevelTrackersInit(1, lv);
        FreezePowers(lv);
        // All three values lie outside both ranges above, and the cancelled window still opens an
        // entry with them.
        lv.cancelledPower = power;
        const BlockF zero = ConstantF(0.0f);
        UpdateCancelledLevel(zero.data(), 0, 8, 0, 1, lv, NoMinimaKnown());
        EXPECT_EQ(lv.cancelledMinIndex, 1);
        EXPECT_EQ(lv.cancelledMinWindow[1], power);
    }
}

TEST(LevelTrackers, OnlyTagOneFeedsTheFarHistoryAndWindow)
{
    for (int16_t tag : {int16_t(0), int16_t(2), int16_t(-1), int16_t(1)}) {
        SCOPED_TRACE(tag);
        LevelTrackers lv;
        LevelTrackersInit(1, lv);
        // Entry i holds i, so a shift by one place shows as i - 1 and a lost or doubled entry
        // cannot hide.
        for (int i = 0; i < 200; ++i)
            lv.farPowerHistory[i] = static_cast<float>(i);
        LevelTrackers before = lv;
        const Block16 far = Constant16(30), near = Constant16(30);
        // Sub-block 2 of block 6 comes after the window start at 5 and before the first new entry
        // at 8, so entry 0 takes a minimum: 0.2 x 900 + 0.8 x 2605.4 = 2264.32 is below 2605.4.
        UpdateInputLevels(far.data(), near.data(), 2, 6, tag, 1, lv, NoMinimaKnown());

        EXPECT_NE(lv.farPower, before.farPower);
        EXPECT_NE(lv.farNoiseFloor, before.farNoiseFloor);
        EXPECT_LT(lv.nearMinWindow[0], 260540.0f);
        if (tag == 1) {
            EXPECT_EQ(lv.farPowerHistory[0], lv.farPower);
            for (int i = 1; i < 200; ++i)
                ASSERT_EQ(lv.farPowerHistory[i], static_cast<float>(i - 1));
            EXPECT_EQ(lv.farMinWindow[0], lv.farPower);
        } else {
            EXPECT_EQ(std::memcmp(lv.farPowerHistory, before.farPowerHistory, sizeof lv.farPowerHistory), 0);
            EXPECT_EQ(std::memcmp(lv.farMinWindow, before.farMinWindow, sizeof lv.farMinWindow), 0);
        }
    }
}

TEST(LevelTrackers, NewPeriodOverwritesTheOldestEntryAcrossTheWrap)
{
    LevelTrackers lv;
    LevelTrackersInit(1, lv);
    FreezePowers(lv);
    lv.farMinIndex = 199;
    lv.farMinWindow[0] = 1.0f;  // older than anything, and smaller than the new power
    lv.farPower = 500.0f;
    const Block16 silence = Constant16(0);
    // Block 12 is due a new entry, so the index goes from 199 to 0 and the entry is set, not
    // minimised: a minimum would have kept the stale 1.
    UpdateInputLevels(silence.data(), silence.data(), 0, 12, 1, 1, lv, NoMinimaKnown());
    EXPECT_EQ(lv.farMinIndex, 0);
    EXPECT_EQ(lv.farMinWindow[0], 500.0f);

    // Between period starts the same entry only takes minima.
    lv.farPower = 700.0f;
    UpdateInputLevels(silence.data(), silence.data(), 1, 12, 1, 1, lv, NoMinimaKnown());
    EXPECT_EQ(lv.farMinWindow[0], 500.0f);
    lv.farPower = 300.0f;
    // Block 13 is not divisible by 4, so even its sub-block 0 stays on entry 0 and only lowers it.
    UpdateInputLevels(silence.data(), silence.data(), 0, 13, 1, 1, lv, NoMinimaKnown());
    EXPECT_EQ(lv.farMinIndex, 0);
    EXPECT_EQ(lv.farMinWindow[0], 300.0f);
}

TEST(LevelTrackers, FloorFactorSwitchesAfterTwoSecondsAndTargetsKeepTheirPrecision)
{
    // With every window entry at v and the floor at 0, one update gives beta x target x 1.6, so the far
    // target's rounding to float and the single-precision 1.26 and 1.6 show; the near and cancelled targets stay
    // in double.
    const auto floorFrom = [](float beta, double target, double factor) {
        return static_cast<float>(static_cast<double>(beta) * target * factor);
    };
    const auto nearTargetOf = [](float v) { return 1.26f * static_cast<double>(v); };
    const auto farTargetOf = [&](float v) { return static_cast<double>(static_cast<float>(nearTargetOf(v))); };
    struct Case { int32_t rf, block; float beta; };
    // Each rf is tried on both sides of its switch: 200 blocks of 80 samples at 8000 Hz and 400 at
    // 16000 Hz are both two seconds. For v = 1000.8 and rf 1 the floor is about 0.01 x 1261.0 x
    // 1.6 = 20.18 before the switch and 0.20 after it.
    for (const float v : {1000.8f, 1000.2f, 0x1.f4004cp+9f})
        for (const Case c : {Case{1, 199, 0.01f}, Case{1, 200, 0.0001f}, Case{2, 399, 0.005f},
                             Case{2, 400, 0.00005f}}) {
            SCOPED_TRACE(testing::Message() << "v " << v << " rf " << c.rf << " block " << c.block);
            LevelTrackers lv;
            LevelTrackersInit(c.rf, lv);
            FreezePowers(lv);
            for (float* w : {lv.farMinWindow, lv.nearMinWindow, lv.cancelledMinWindow})
                std::fill(w, w + 200, v);
            lv.farPower = lv.nearPower = lv.cancelledPower = v;
            lv.farNoiseFloor = lv.nearNoiseFloor = lv.cancelledNoiseFloor = 0.0f;
            const Block16 silence = Constant16(0);
            const BlockF zero = ConstantF(0.0f);
            UpdateInputLevels(silence.data(), silence.data(), 1, c.block, 1, c.rf, lv, NoMinimaKnown());
            UpdateCancelledLevel(zero.data(), 1, c.block, 0, c.rf, lv, NoMinimaKnown());
            EXPECT_EQ(lv.farNoiseFloor, floorFrom(c.beta, farTargetOf(v), 1.6f));
            EXPECT_EQ(lv.nearNoiseFloor, floorFrom(c.beta, nearTargetOf(v), 1.6f));
            EXPECT_EQ(lv.cancelledNoiseFloor, floorFrom(c.beta, nearTargetOf(v), 1.6f));
        }
    // The chosen values tell the precisions apart at the fast factor.
    EXPECT_NE(floorFrom(0.01f, farTargetOf(1000.8f), 1.6f), floorFrom(0.01f, nearTargetOf(1000.8f), 1.6f));
    // Only the factor differs within each of these two lines, 1.6f against the double 1.6.
    EXPECT_NE(floorFrom(0.01f, nearTargetOf(1000.8f), 1.6f), floorFrom(0.01f, nearTargetOf(1000.8f), 1.6));
    EXPECT_NE(floorFrom(0.01f, farTargetOf(1000.2f), 1.6f), floorFrom(0.01f, farTargetOf(1000.2f), 1.6));
    // This value tells 1.26f from the double 1.26 in the near target.
    const float w = 0x1.f4004cp+9f;
    EXPECT_NE(floorFrom(0.01f, nearTargetOf(w), 1.6f), floorFrom(0.01f, 1.26 * static_cast<double>(w), 1.6f));
}

TEST(LevelTrackers, SteadyPowerSettlesTheFloorsAtTwiceTheMinimum)
{
    // Blocks 5 to 199 pull every floor from 0 with 0.01 toward 1.6 x 1.26 x v.
    const float v = 5000.0f;
    LevelTrackers lv;
    LevelTrackersInit(1, lv);
    FreezePowers(lv);
    lv.farPower = lv.nearPower = lv.cancelledPower = v;
    for (float* w : {lv.farMinWindow, lv.nearMinWindow, lv.cancelledMinWindow})
        std::fill(w, w + 200, v);
    lv.farNoiseFloor = lv.nearNoiseFloor = lv.cancelledNoiseFloor = 0.0f;
    const Block16 silence = Constant16(0);
    const BlockF zero = ConstantF(0.0f);
    // 195 blocks of 5 are 975 updates, and 0.99^975 is about 5.5e-5, so a floor ends about 0.56
    // short of 10080, inside the tolerance of about 1. From block 200 on the slow factor would
    // apply.
    for (int32_t block = 5; block < 200; ++block)
        for (int32_t k = 0; k < 5; ++k) {
            UpdateInputLevels(silence.data(), silence.data(), k, block, 1, 1, lv, NoMinimaKnown());
            UpdateCancelledLevel(zero.data(), k, block, 0, 1, lv, NoMinimaKnown());
        }
    EXPECT_EQ(lv.farMinWindow[lv.farMinIndex], v);
    for (float floor : {lv.farNoiseFloor, lv.nearNoiseFloor, lv.cancelledNoiseFloor})
        EXPECT_NEAR(floor, 2.016 * v, 2.016 * v * 1e-4);
}

TEST(LevelTrackers, DoubleTalkFreezesTheCancelledWindowOnlyAfterFourSeconds)
{
    struct Case { int32_t rf, block; int16_t peakDoubleTalk; bool steps; };
    // The freeze needs both the flag and a block number of at least 400 x rf, four seconds at
    // either rate. The last case has no flag but comes before the window starts at block 5.
    const Case cases[] = {{1, 399, 1, true}, {1, 400, 1, false}, {1, 401, 1, false}, {1, 400, 0, true},
                          {2, 799, 1, true}, {2, 800, 1, false}, {2, 800, 0, true},  {1, 4, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rf " << c.rf << " block " << c.block << " flag " << c.peakDoubleTalk);
        LevelTrackers lv;
        LevelTrackersInit(c.rf, lv);
        const BlockF cancelled = ConstantF(40.0f);
        UpdateCancelledLevel(cancelled.data(), 1, c.block, c.peakDoubleTalk, c.rf, lv, NoMinimaKnown());
        // The power moves even when the window is frozen: with rf 1 it becomes 0.2 x 1600 + 0.8 x
        // 2605.4 = 2404.32, far below the 260540 in the entry.
        EXPECT_NE(lv.cancelledPower, 2605.4f);
        EXPECT_EQ(lv.cancelledMinWindow[0], c.steps ? lv.cancelledPower : 260540.0f);
    }
}

// Window minima carried through each block's sub-blocks, or on through the whole run, leave every
// tracker as the scans do: loud, quiet and silent stretches (the cancelled floor reaching zero), new
// entries every fourth block and far-end tags that skip steps.
TEST(LevelTrackers, CarriedWindowMinimaGiveTheScannedOnes)
{
    for (const int32_t rf : {1, 2})
    for (const bool throughTheRun : {false, true}) {
        SCOPED_TRACE(testing::Message() << rf << (throughTheRun ? " through the run" : " per block"));
        LevelTrackers carried, scanned;
        // memcmp also reads any padding, so the struct is zeroed before Init and copied with
        // memcpy rather than by assignment, which need not copy padding bytes.
        std::memset(&carried, 0, sizeof carried);
        LevelTrackersInit(rf, carried);
        std::memcpy(&scanned, &carried, sizeof carried);
        std::mt19937 rng(200 + rf);
        bool zeroInWindow = false;
        WindowMinima run;
        // Loud, quiet and silent stretches of 100 blocks, the silent one only early on, so that later
        // the smallest entry is a quiet one that the window's new entries push out.
        for (int32_t block = 1; block < 2000; ++block) {
            // Blocks 1 to 99 are loud, 100 to 199 quiet and 200 to 299 silent; from 300 on the odd
            // hundreds are quiet and the even ones loud.
            const int phase = block < 300 ? block / 100 : (block / 100) % 2;
            const int amplitude = phase == 0 ? 20000 : phase == 1 ? 60 : 0;
            // Both copies are changed alike, or the byte comparison would fail on the test's own
            // edit.
            if (amplitude == 0)  // silence long enough to have decayed away
                carried.cancelledPower = scanned.cancelledPower = 0.0f;
            WindowMinima perBlock;
            WindowMinima& minima = throughTheRun ? run : perBlock;
            for (int32_t k = 0; k < 5; ++k) {
                Block16 far, near;
                BlockF cancelled;
                for (int i = 0; i < 16; ++i) {
                    far[i] = static_cast<int16_t>(amplitude ? static_cast<int>(rng() % (2 * amplitude)) - amplitude : 0);
                    near[i] = static_cast<int16_t>(amplitude ? static_cast<int>(rng() % (2 * amplitude)) - amplitude : 0);
                    cancelled[i] = amplitude ? static_cast<float>(near[i]) * 0.25f : 0.0f;
                }
                // The tag is 0 in about one sub-block of five and double talk is set in about one
                // of seven, so new entries and minima get skipped at irregular points.
                const int16_t tag = static_cast<int16_t>(rng() % 5 != 0);
                const int16_t doubleTalk = static_cast<int16_t>(rng() % 7 == 0);
                UpdateInputLevels(far.data(), near.data(), k, block, tag, rf, carried, minima);
                UpdateInputLevels(far.data(), near.data(), k, block, tag, rf, scanned, NoMinimaKnown());
                // The same minima object serves both functions, so neither may disturb what the
                // other keeps in it.
                UpdateCancelledLevel(cancelled.data(), k, block, doubleTalk, rf, carried, minima);
                UpdateCancelledLevel(cancelled.data(), k, block, doubleTalk, rf, scanned, NoMinimaKnown());
                ASSERT_EQ(std::memcmp(&carried, &scanned, sizeof carried), 0) << "block " << block << " sub-block " << k;
                // Records that a zero entry really occurred; otherwise the test could pass without
                // ever reaching that minimum.
                zeroInWindow = zeroInWindow || std::count(std::begin(scanned.cancelledMinWindow),
                                                          std::end(scanned.cancelledMinWindow), 0.0f) > 0;
            }
        }
        EXPECT_TRUE(zeroInWindow);  // a silent stretch took the cancelled power down to zero
    }
}
