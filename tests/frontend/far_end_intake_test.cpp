#include <gtest/gtest.h>

#include <string.h>

#include "support/front_end_harness.h"

namespace {

constexpr int16_t kQueuedMarker = -1000;

// Normal mode, `queued` marker frames waiting, the delay to cover one far-end frame short of `delayAfter`.
void SetUpQueue(FrontEnd& f, int16_t delayAfter, int32_t queued, int16_t quietCount)
{
    f.fe.startupMode = 0;
    f.fe.reportedDelayMs = static_cast<int16_t>(delayAfter - 10);
    f.fe.farAheadMs = 0;
    f.fe.quietCount = quietCount;
    const std::vector<int16_t> marker = Constant(f.fe.sampleRate / 100, kQueuedMarker);
    for (int32_t i = 0; i < queued; ++i)
        QueuePush(marker.data(), static_cast<int16_t>(marker.size()), 9, f.fe);
}

// Pops every queued frame; returns the first sample and the tag of each.
std::vector<std::pair<int16_t, int16_t>> Drain(FrontEnd& f)
{
    std::vector<std::pair<int16_t, int16_t>> frames;
    while (f.fe.queueCount > 0) {
        int16_t frame[kMaxFrameLength];
        int16_t tag = -7;
        QueuePop(frame, &tag, f.fe);
        frames.push_back({frame[0], tag});
    }
    return frames;
}

}  // namespace

TEST(FarEndIntake, TopUpRefillsAQueueBelowItsLowerBoundToItsUpperBoundAtEveryDelay)
{
    struct Case { int16_t rate, delayMs; int32_t lo, hi; };
    for (const Case c : {Case{8000, 40, 1, 4}, {8000, 60, 2, 3}, {8000, 110, 2, 7}, {8000, 300, 5, 25},
                         {8000, 1100, 85, 97}, {16000, 110, 2, 7}, {16000, 300, 18, 25}, {16000, 1000, 88, 89}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.delayMs << " ms");
        const std::vector<int16_t> silence = Frame(c.rate / 100);
        const int32_t frames = c.delayMs / 10;
        // One below lo: topped up to hi; at lo: nothing inserted. The frame itself joins if still short.
        for (const int32_t queued : {c.lo - 1, c.lo}) {
            auto f = MakeFrontEnd(c.rate);
            SetUpQueue(*f, c.delayMs, queued, 9);
            ASSERT_EQ(FarEndIntake(silence.data(), static_cast<int16_t>(silence.size()), 1, f->fe, f->core), 0);
            const int32_t afterTopUp = queued < c.lo ? c.hi : queued;
            EXPECT_EQ(f->fe.queueCount, afterTopUp + (frames > afterTopUp + 1 ? 1 : 0)) << "queued " << queued;
        }
    }
}

TEST(FarEndIntake, TopUpInsertsNewestQuietFramesFirstWrappingAndRepeating)
{
    auto f = MakeFrontEnd(8000);
    for (int16_t row = 0; row < kQuietHistoryFrames; ++row)
        f->fe.quietHistory[row][0] = static_cast<int16_t>(100 + row);
    f->fe.quietHistoryIndex = 14;  // the current frame goes into row 14, leaving the index at 0
    SetUpQueue(*f, 300, 3, 9);
    const std::vector<int16_t> current = Constant(80, 7);  // quiet: 49 per sample
    ASSERT_EQ(FarEndIntake(current.data(), 80, 5, f->fe, f->core), 0);
    EXPECT_EQ(f->fe.quietHistoryIndex, 0);
    EXPECT_EQ(f->fe.quietCount, 10);
    ASSERT_EQ(f->fe.queueCount, 26);

    // Rows 14 (the current frame) down to 0, then 14 down to 9 again; then the current frame itself.
    std::vector<std::pair<int16_t, int16_t>> expected(3, {kQueuedMarker, 9});
    for (const int16_t row : {14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 14, 13, 12, 11, 10, 9, 8})
        expected.push_back({row == 14 ? int16_t(7) : static_cast<int16_t>(100 + row), 5});
    expected.push_back({7, 5});
    EXPECT_EQ(Drain(*f), expected);
}

TEST(FarEndIntake, TopUpWaitsForTenQuietFramesAQueueBelowLoAndNormalMode)
{
    struct Case { const char* name; int16_t startupMode, quietCountBefore, quietCountAfter; int32_t queued, queueAfter; };
    for (const Case c : {Case{"five queued", 0, 9, 10, 5, 6}, {"nine quiet frames", 0, 8, 9, 3, 4},
                         {"start-up", 1, 40, 41, 0, 1}, {"quiet count held at 32000", 0, 32001, 32000, 3, 26}}) {
        SCOPED_TRACE(c.name);
        auto f = MakeFrontEnd(8000);
        SetUpQueue(*f, 300, c.queued, c.quietCountBefore);
        f->fe.startupMode = c.startupMode;
        const std::vector<int16_t> silence = Frame(80);
        ASSERT_EQ(FarEndIntake(silence.data(), 80, 1, f->fe, f->core), 0);
        EXPECT_EQ(f->fe.quietCount, c.quietCountAfter);
        EXPECT_EQ(f->fe.queueCount, c.queueAfter);
    }
}

TEST(FarEndIntake, LoudNeedsBothFiftyTimesTheFloorAndTheAbsoluteLevelWithEqualityLoud)
{
    struct Case { const char* name; float floor; std::vector<int16_t> frame; bool loud; };
    const Case cases[] = {
        {"amplitude 500", 2605.4f, Constant(80, 500), true},
        {"amplitude 300", 2605.4f, Constant(80, 300), false},
        {"silence", 2605.4f, Frame(80), false},
        {"exactly 50 x floor", 200.0f, Constant(80, 100), true},  // 10000 per sample
        {"just under 50 x floor", 200.00002f, Constant(80, 100), false},
        {"exactly 2605.4", 0.0f, Frame(80, {{3, 66}, {1, 442}}), true},   // 208432 / 80
        {"just under 2605.4", 0.0f, Frame(80, {{11, 111}, {1, 270}}), false},  // 208431 / 80
        {"160 samples at 16000 Hz", 2605.4f, Frame(160, {{80, 500}}), false},  // 125000, under 130270
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = MakeFrontEnd(c.frame.size() == 80 ? 8000 : 16000);
        f->core.levelTrackers.farNoiseFloor = c.floor;
        f->fe.quietCount = 3;
        f->fe.quietHistoryIndex = 6;
        ASSERT_EQ(FarEndIntake(c.frame.data(), static_cast<int16_t>(c.frame.size()), 1, f->fe, f->core), 0);
        EXPECT_EQ(f->fe.quietCount, c.loud ? 0 : 4);
        EXPECT_EQ(f->fe.quietHistoryIndex, c.loud ? 6 : 7);
        EXPECT_EQ(f->fe.quietHistory[6][0], c.loud ? 0 : c.frame[0]);
    }
}

TEST(FarEndIntake, QueuesOnlyWhileShortOfTheDelayLessOneFrame)
{
    auto f = MakeFrontEnd(8000);
    const std::vector<int16_t> loud = Constant(80, 500);
    // Before the first near-end frame the delay is 10 ms: nothing is queued.
    ASSERT_EQ(FarEndIntake(loud.data(), 80, 1, f->fe, f->core), 0);
    EXPECT_EQ(f->fe.reportedDelayMs, 0);
    EXPECT_EQ(f->fe.farAheadMs, 10);
    EXPECT_EQ(f->fe.queueCount, 0);
    // A near-end frame reporting 90 ms before each: the queue stops at 100 / 10 - 1 frames.
    for (int32_t frame = 1; frame <= 12; ++frame) {
        f->fe.reportedDelayMs = 90;
        f->fe.farAheadMs = 0;
        ASSERT_EQ(FarEndIntake(loud.data(), 80, 1, f->fe, f->core), 0);
        EXPECT_EQ(f->fe.queueCount, frame < 9 ? frame : 9) << frame;
    }
    // Two far-end frames in a row add 20 ms and may both be queued.
    f->fe.reportedDelayMs = 100;
    f->fe.farAheadMs = 0;
    for (const int32_t expected : {10, 11}) {
        ASSERT_EQ(FarEndIntake(loud.data(), 80, 1, f->fe, f->core), 0);
        EXPECT_EQ(f->fe.queueCount, expected);
    }
    EXPECT_EQ(f->fe.reportedDelayMs, 100);  // the report stays what the host said
    EXPECT_EQ(f->fe.farAheadMs, 20);
}

TEST(FarEndIntake, WrongLengthChangesNothing)
{
    struct Case { int16_t rate, length; };
    for (const Case c : {Case{8000, 160}, {8000, 79}, {16000, 80}, {16000, 0}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, length " << c.length);
        auto f = MakeFrontEnd(c.rate);
        SetUpQueue(*f, 300, 3, 9);
        std::vector<unsigned char> before(sizeof f->fe);
        memcpy(before.data(), &f->fe, sizeof f->fe);
        const std::vector<int16_t> silence = Frame(160);
        EXPECT_EQ(FarEndIntake(silence.data(), c.length, 1, f->fe, f->core), -1);
        EXPECT_EQ(memcmp(before.data(), &f->fe, sizeof f->fe), 0);
    }
}

// A host whose capture side stalls keeps handing over far-end frames: the delay must not wrap
// negative, and no call may push more than the ring holds.
TEST(FarEndIntake, StalledNearEndSaturatesTheDelayAndKeepsTheTopUpWithinTheRing)
{
    auto f = MakeFrontEnd(8000);
    for (int16_t row = 0; row < kQuietHistoryFrames; ++row)
        f->fe.quietHistory[row][0] = static_cast<int16_t>(100 + row);
    f->fe.quietHistoryIndex = 14;
    // D = 30000: lo 2975, hi 2976, so 2976 quiet frames are asked for; the ring keeps the last 108 and the
    // current frame, exactly as if all had been pushed.
    SetUpQueue(*f, 30000, 0, 9);
    const std::vector<int16_t> current = Constant(80, 7);
    ASSERT_EQ(FarEndIntake(current.data(), 80, 1, f->fe, f->core), 0);
    ASSERT_EQ(f->fe.queueCount, 109);
    const auto frames = Drain(*f);
    for (int32_t k = 0; k < 108; ++k) {
        const int32_t i = 2976 - 108 + k;  // index of the insertion in the full sequence
        const int32_t row = ((14 - i) % 15 + 15) % 15;
        ASSERT_EQ(frames[k].first, row == 14 ? 7 : 100 + row) << k;
    }
    EXPECT_EQ(frames[108].first, 7);

    // Thousands of far-end frames with no near-end frame in between.
    auto g = MakeFrontEnd(8000);
    SetUpQueue(*g, 1090, 0, 0);
    const std::vector<int16_t> silence = Frame(80);
    for (int32_t call = 0; call < 4000; ++call)
        ASSERT_EQ(FarEndIntake(silence.data(), 80, 1, g->fe, g->core), 0);
    EXPECT_EQ(g->fe.reportedDelayMs, 1080);
    EXPECT_EQ(g->fe.farAheadMs, 32767);
    EXPECT_EQ(g->fe.queueCount, 109);
}
