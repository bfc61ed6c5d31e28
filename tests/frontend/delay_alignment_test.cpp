/*
 * Checks how the delay a host reports sets the length of start-up and the delay of the core.
 * StartupAlign smooths the report and ends start-up once it is steady and enough far-end frames
 * wait. AlignDelay then takes the queued time off the report, smooths the rest and sets
 * filter.farDelay from it. The first test drives both sides as a host would; the others write the
 * state fields and call one function directly, so that each expected number can be worked out by
 * hand.
 */
#include <gtest/gtest.h>

#include "support/front_end_harness.h"

// One near-end frame reporting `delayMs`, then one far-end frame, as a steady host does in start-up.
TEST(StartupAlign, EndsOnceTheDelayIsSteadyAndNinetyPercentQueuedOrAtTheFrameLimit)
{
    struct Case { int16_t delayMs; int32_t lastPassedThrough; int16_t queuedAtEnd; };
    // Above 555 ms fifty frames cannot cover 90 %: the driver's limit ends start-up after frame 51.
    for (const Case c : {Case{100, 11, 10}, {600, 51, 50}}) {
        SCOPED_TRACE(c.delayMs);
        auto f = MakeFrontEnd(8000);
        const std::vector<int16_t> farFrame = Constant(80, 500);
        for (int32_t frame = 1; frame <= c.lastPassedThrough + 1; ++frame) {
            SCOPED_TRACE(frame);
            const std::vector<int16_t> nearFrame = Constant(80, static_cast<int16_t>(frame));
            std::vector<int16_t> out(80, -1);
            // Read before the call, because in normal mode the call itself takes a frame. At 100
            // ms the queue is already long enough at frame 10, with 9 frames; start-up waits one
            // frame more for the eleventh steady report.
            const int16_t queuedBefore = f->fe.queueCount;
            ASSERT_EQ(NearEndProcess(nearFrame.data(), out.data(), 80, c.delayMs, f->fe, f->core), 0);
            if (frame <= c.lastPassedThrough) {
                EXPECT_EQ(out, nearFrame);
                EXPECT_EQ(f->core.blockCount, 0);
                // The frame that ends start-up is itself still passed through, so the mode is
                // already 0 while the core has run no block.
                EXPECT_EQ(f->fe.startupMode, frame < c.lastPassedThrough ? 1 : 0);
                if (frame == c.lastPassedThrough) {
                    EXPECT_EQ(queuedBefore, c.queuedAtEnd);
                }
            } else {
                EXPECT_EQ(f->core.blockCount, 1);
                EXPECT_EQ(f->fe.queueCount, queuedBefore - 1);  // one frame taken
            }
            ASSERT_EQ(FarEndIntake(farFrame.data(), 80, 1, f->fe, f->core), 0);
        }
    }
}

TEST(StartupAlign, SmoothsTheReportedDelayAndCountsFramesWithinSixMilliseconds)
{
    struct Case { float startupDelay; int16_t delayMs, queued; float smoothed; int16_t stableCount, startupMode; };
    const Case cases[] = {
        {0.0f, 250, 0, 250.0f, 6, 1},    // first frame takes the delay as it is
        {100.0f, 90, 0, 98.0f, 0, 1},    // difference 8
        {100.0f, 110, 0, 102.0f, 0, 1},  // difference -8
        {100.0f, 105, 0, 101.0f, 6, 1},  // difference -4
        {107.5f, 100, 0, 106.0f, 0, 1},  // difference exactly 6
        {100.0f, 100, 8, 100.0f, 6, 1},
        {517.25f, 510, 0, 515.799988f, 6, 1},  // smoothed in double: in float it would be 515.800049
    };
    // The new value is 0.8 of the old plus 0.2 of the report: 100 and 90 give 80 + 18 = 98. The
    // smoothed value is then compared with the report, and only a difference under 6 counts.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delayMs);
        auto f = MakeFrontEnd(8000);
        f->fe.startupDelay = c.startupDelay;
        // From 5, a counted frame gives 6 and a reset gives 0; neither is enough to end start-up.
        f->fe.stableCount = 5;
        f->fe.reportedDelayMs = c.delayMs;
        f->fe.queueCount = c.queued;
        StartupAlign(f->fe);
        EXPECT_EQ(f->fe.startupDelay, c.smoothed);
        EXPECT_EQ(f->fe.stableCount, c.stableCount);
        EXPECT_EQ(f->fe.startupMode, c.startupMode);
    }
}

TEST(StartupAlign, EndsWhenMoreThanTenStableFramesAndNinetyPercentQueuedWithEquality)
{
    struct Case { int16_t stableBefore, queued, startupMode; };
    // The count goes up before it is tested: 10 becomes 11 and passes, 9 becomes 10 and fails even
    // with all 100 ms queued.
    for (const Case c : {Case{10, 9, 0}, {10, 8, 1}, {9, 10, 1}}) {
        SCOPED_TRACE(testing::Message() << "stable " << c.stableBefore << ", queued " << c.queued);
        auto f = MakeFrontEnd(8000);
        f->fe.startupDelay = 100.0f;
        f->fe.stableCount = c.stableBefore;
        f->fe.reportedDelayMs = 100;
        f->fe.queueCount = c.queued;
        StartupAlign(f->fe);
        EXPECT_EQ(f->fe.startupMode, c.startupMode);
    }
}

TEST(AlignDelay, FollowsARisingResidualAfterTwentyTwoFramesAndAFallingOneAtOnce)
{
    auto f = MakeFrontEnd(8000);
    f->fe.startupMode = 0;
    f->fe.reportedDelayMs = 50;  // empty queue: a residual delay of 50 ms
    std::vector<float> residual;
    // Each call moves the residual a tenth of the way to 50 ms. A frame counts when the residual
    // is more than 80 samples above farDelay, first at frame 3 with 108. The 22nd counted frame,
    // 24, sets farDelay to 46.01 x 8 = 368; the gap left to 400 is too small to count again.
    for (int32_t frame = 1; frame <= 40; ++frame) {
        SCOPED_TRACE(frame);
        f->core.safeguard.realignRequest = 0;
        ASSERT_EQ(AlignDelay(f->fe, f->core), 0);
        residual.push_back(f->fe.residualDelay);
        EXPECT_EQ(f->fe.alignCount, frame < 3 || frame >= 24 ? 0 : frame - 2);
        EXPECT_EQ(f->core.filter.farDelay, frame < 24 ? 0 : 368);
        EXPECT_EQ(f->core.safeguard.realignRequest, frame == 24 ? 1 : 0);
    }
    EXPECT_EQ(residual[0], 5.0f);
    EXPECT_EQ(residual[1], 9.5f);
    EXPECT_EQ(residual[2], 13.55f);
    EXPECT_EQ(residual[23], 46.0116806f);  // smoothed in double: in float it would be 46.0116730

    // Smoothing alone would give about 43.4 ms. A lower residual is taken over at once, and
    // farDelay follows without the wait: 20 x 8 = 160.
    f->fe.reportedDelayMs = 20;
    ASSERT_EQ(AlignDelay(f->fe, f->core), 0);
    EXPECT_EQ(f->fe.residualDelay, 20.0f);
    EXPECT_EQ(f->core.filter.farDelay, 160);
    EXPECT_EQ(f->core.safeguard.realignRequest, 1);
}

TEST(AlignDelay, SetsTheCoreDelayWithinItsRangeAndLeavesSmallDifferencesStanding)
{
    struct Case {
        const char* name;
        int16_t rate, delayMs, queued;
        float residualBefore;
        int32_t farDelayBefore;
        int16_t alignCountBefore;
        float residualAfter;
        int32_t farDelayAfter;
        int16_t alignCountAfter;
        uint8_t realign;
    };
    // Each queued frame takes 10 ms off the report: 50 - 80 = -30 ms is held at 0. At 8000 Hz 300
    // ms would be 2400 samples and is limited to 2048. The last row is 0.9 x -30 + 0.1 x (5 - 10)
    // = -27.5.
    const Case cases[] = {
        {"beyond the core's range", 16000, 200, 0, 200.0f, 0, 21, 200.0f, 2048, 0, 1},
        {"queue longer than the delay", 8000, 50, 8, 12.0f, 368, 4, 0.0f, 0, 0, 1},
        {"negative residual, core under 1 ms", 8000, 50, 8, 12.0f, 7, 4, 0.0f, 7, 0, 0},
        {"exactly 10 ms above", 8000, 10, 0, 10.0f, 0, 7, 10.0f, 0, 0, 0},
        {"the 21st frame above", 8000, 300, 0, 300.0f, 0, 20, 300.0f, 0, 21, 0},
        {"the 22nd frame above", 8000, 300, 0, 300.0f, 0, 21, 300.0f, 2048, 0, 1},
        // The residual never falls below 0 through the interface; set there, it gives no negative delay.
        {"a residual below zero", 8000, 5, 1, -30.0f, 80, 4, -27.5f, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = MakeFrontEnd(c.rate);
        f->fe.startupMode = 0;
        f->fe.reportedDelayMs = c.delayMs;
        f->fe.queueCount = c.queued;
        f->fe.residualDelay = c.residualBefore;
        f->fe.alignCount = c.alignCountBefore;
        f->core.filter.farDelay = c.farDelayBefore;
        ASSERT_EQ(AlignDelay(f->fe, f->core), 0);
        EXPECT_EQ(f->fe.residualDelay, c.residualAfter);
        EXPECT_EQ(f->core.filter.farDelay, c.farDelayAfter);
        EXPECT_EQ(f->fe.alignCount, c.alignCountAfter);
        EXPECT_EQ(f->core.safeguard.realignRequest, c.realign);
    }
}
