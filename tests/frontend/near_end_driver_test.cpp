/*
 * Checks NearEndProcess, which handles one 10 ms near-end frame a call. It limits the reported
 * delay and, in start-up, copies the input through. In normal mode it takes a far-end frame from
 * the queue, or repeats the last one, restarts the core at the first far-end activity and runs one
 * core block per 80 samples. The tests follow these steps mainly through core.blockCount, which a
 * restart or reset sets back. Most of them clear startupMode and fill the queue directly, so that
 * they need not run through start-up first.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "support/front_end_harness.h"

namespace {

// Normal mode, nothing queued, the far-end noise floor as initialised.
std::unique_ptr<FrontEnd> MakeRunning(int16_t sampleRate)
{
    auto f = MakeFrontEnd(sampleRate);
    f->fe.startupMode = 0;
    return f;
}

// Feeds one silent frame of the length the rate asks for and hands back the driver's result; the
// output is dropped. The default of 100 ms lies inside the accepted range, so a result other than
// 0 has another cause.
int32_t ProcessSilence(FrontEnd& f, int16_t delayMs = 100)
{
    const int16_t length = static_cast<int16_t>(f.fe.sampleRate / 100);
    const std::vector<int16_t> nearFrame = Frame(length);
    std::vector<int16_t> out(length);
    return NearEndProcess(nearFrame.data(), out.data(), length, delayMs, f.fe, f.core);
}

}  // namespace

TEST(NearEndDriver, StartupLastsFiftyAcceptedFramesAndRejectedFramesDoNotCount)
{
    auto f = MakeFrontEnd(8000);
    const std::vector<int16_t> nearFrame = Constant(80, 1234);
    std::vector<int16_t> out(80, -1);
    // No far-end frame is ever queued, so only the frame limit can end start-up. Each accepted
    // frame is followed by one of 79 samples; if those counted too, the limit would be reached
    // after about half as many rounds.
    for (int32_t frame = 1; frame <= 50; ++frame) {
        ASSERT_EQ(NearEndProcess(nearFrame.data(), out.data(), 80, 1090, f->fe, f->core), 0);
        ASSERT_EQ(NearEndProcess(nearFrame.data(), out.data(), 79, 1090, f->fe, f->core), -1);
    }
    EXPECT_EQ(f->fe.nearFrameCount, 50);
    EXPECT_EQ(f->fe.startupMode, 1);

    // A rejected frame must leave the output alone; the -1 filling would show a write.
    std::vector<int16_t> untouched(80, -1);
    EXPECT_EQ(NearEndProcess(nearFrame.data(), untouched.data(), 79, 1090, f->fe, f->core), -1);
    EXPECT_EQ(untouched, std::vector<int16_t>(80, -1));

    ASSERT_EQ(NearEndProcess(nearFrame.data(), out.data(), 80, 1090, f->fe, f->core), 0);
    EXPECT_EQ(f->fe.startupMode, 0);  // the 51st accepted frame ends start-up and is still passed through
    EXPECT_EQ(out, nearFrame);
    EXPECT_EQ(f->core.blockCount, 0);
    ASSERT_EQ(NearEndProcess(nearFrame.data(), out.data(), 80, 1090, f->fe, f->core), 0);
    EXPECT_EQ(f->core.blockCount, 1);
}

TEST(NearEndDriver, LimitsTheReportedDelayAndFlagsValuesOutsideTheRangeInBothModes)
{
    // Two ranges are at work: the stored delay is held to 10..1090, but -2 is returned only
    // outside 10..1100. So 1095 is lowered to 1090 without a flag, while 1101 is lowered and
    // flagged.
    struct Case { int16_t reported; int32_t result; int16_t delayMs; };
    const Case cases[] = {{10, 0, 10},     {11, 0, 11},      {1090, 0, 1090},   {1095, 0, 1090},
                          {1100, 0, 1090}, {9, -2, 10},      {1101, -2, 1090},  {5, -2, 10},
                          {1200, -2, 1090}, {-32768, -2, 10}, {32767, -2, 1090}};
    for (const int16_t startupMode : {1, 0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "start-up " << startupMode << ", reported " << c.reported);
            auto f = MakeFrontEnd(8000);
            f->fe.startupMode = startupMode;
            EXPECT_EQ(ProcessSilence(*f, c.reported), c.result);
            EXPECT_EQ(f->fe.reportedDelayMs, c.delayMs);
            EXPECT_EQ(f->core.blockCount, startupMode ? 0 : 1);  // processed all the same
        }
    }
}

TEST(NearEndDriver, RepeatsThePreviousFarEndFrameWithTagOneWhenTheQueueIsEmpty)
{
    auto f = MakeRunning(8000);
    // An empty queue before any frame was taken: the core gets silence.
    ASSERT_EQ(ProcessSilence(*f), 0);
    EXPECT_EQ(FarHistory16(f->core.filter)[0], 0);

    // A frame with tag 0 is active but may not start the restart; its repetition carries tag 1 and does.
    const std::vector<int16_t> farFrame = Constant(80, 300);
    QueuePush(farFrame.data(), 80, 0, f->fe);
    ASSERT_EQ(ProcessSilence(*f), 0);
    EXPECT_EQ(f->fe.awaitingActivity, 1);
    EXPECT_EQ(f->core.blockCount, 2);
    // The repeated frame has a mean square of 90000, well inside the activity range. The block
    // count goes from 2 back to 0 and then to 1, yet entries 80 to 159 still expect the previous
    // frame, so a restart has to leave the far-end history in place.
    ASSERT_EQ(ProcessSilence(*f), 0);
    EXPECT_EQ(f->fe.queueCount, 0);
    EXPECT_EQ(f->fe.awaitingActivity, 0);
    EXPECT_EQ(f->core.blockCount, 1);  // restarted, then one block
    for (const int32_t m : {0, 79, 80, 159})
        EXPECT_EQ(FarHistory16(f->core.filter)[m], 300) << m;  // the same frame twice
    EXPECT_EQ(FarHistory16(f->core.filter)[160], 0);
}

TEST(NearEndDriver, FirstActivityNeedsTagOneAndAMeanSquareStrictlyBetween20And600000)
{
    // Frames are given as pairs of sample count and amplitude, the rest being zero. Sixteen
    // samples of 10 give 1600 / 80 = 20, which is not enough; one more sample of 1 gives 1601 / 80
    // and is. Three of 4000 give 48000000 / 80 = 600000, already too much.
    struct Case { const char* name; std::vector<int16_t> frame; int16_t tag; int16_t due; };
    const Case cases[] = {
        {"exactly 20", Frame(80, {{16, 10}}), 1, 0},
        {"just above 20", Frame(80, {{16, 10}, {1, 1}}), 1, 1},
        {"exactly 600000", Frame(80, {{3, 4000}}), 1, 0},
        {"just below 600000", Frame(80, {{2, 4000}, {1, 3999}}), 1, 1},
        {"tag 0", Constant(80, 300), 0, 0},
        {"tag 2", Constant(80, 300), 2, 0},
        {"160 samples", Frame(160, {{32, 10}, {1, 1}}), 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = MakeFrontEnd(c.frame.size() == 80 ? 8000 : 16000);
        const int16_t length = static_cast<int16_t>(c.frame.size());
        EXPECT_EQ(DetectFirstActivity(c.frame.data(), length, c.tag, f->fe), c.due);
        EXPECT_EQ(f->fe.awaitingActivity, 1 - c.due);
        // The first hit clears awaitingActivity, so the same frame finds nothing to report the
        // second time.
        if (c.due) {
            EXPECT_EQ(DetectFirstActivity(c.frame.data(), length, 1, f->fe), 0) << "only once";
        }
    }
}

TEST(NearEndDriver, FirstActivityRestartsTheCoreOnceInNormalMode)
{
    auto f = MakeRunning(16000);
    const std::vector<int16_t> silence = Frame(160);
    const std::vector<int16_t> active = Constant(160, 300);
    // The count runs 2, then 2 again after the restart, then 4 and 6. Without a restart it would
    // end at 8, with one on every active frame at 2.
    for (int32_t frame = 1; frame <= 4; ++frame) {
        QueuePush(frame == 1 ? silence.data() : active.data(), 160, 1, f->fe);
        ASSERT_EQ(ProcessSilence(*f), 0);
    }
    // Restarted on the second frame only: from there the block count runs on, two blocks a frame.
    EXPECT_EQ(f->core.blockCount, 6);
    EXPECT_EQ(f->fe.awaitingActivity, 0);
}

TEST(NearEndDriver, ResetOnTheCoresRequestEmptiesTheQueueAndKeepsTheMode)
{
    // Both values are tried because a reset may neither clear awaitingActivity nor set it again.
    for (const int16_t awaiting : {0, 1}) {
        SCOPED_TRACE(awaiting);
        auto f = MakeRunning(8000);
        f->fe.awaitingActivity = awaiting;
        f->fe.residualDelay = 42.0f;
        const std::vector<int16_t> farFrame = Constant(80, 3);  // quiet: no restart
        for (int32_t k = 0; k < 4; ++k)
            QueuePush(farFrame.data(), 80, 1, f->fe);
        // 336 samples are 42 ms at 8000 Hz, equal to the residual, so a farDelay of 0 afterwards
        // can come only from the reset.
        f->core.filter.farDelay = 336;
        f->core.safeguard.resetRequest = 1;
        ASSERT_EQ(ProcessSilence(*f, 72), 0);  // 72 - 3 x 10 = the 42 ms residual: alignment changes nothing

        EXPECT_EQ(f->core.safeguard.resetRequest, 0);
        // A count of 0 rather than 1 means that no block runs after the reset within this call.
        EXPECT_EQ(f->core.blockCount, 0);
        EXPECT_EQ(f->core.filter.farDelay, 0);
        EXPECT_EQ(f->fe.queueCount, 0);
        EXPECT_EQ(f->fe.queueHead, 0);
        EXPECT_EQ(f->fe.queueTail, 0);
        // The OR is 0 only if both the length and the first sample are 0: the slots themselves are
        // wiped, not just the indices.
        for (int32_t slot = 0; slot < kQueueSlots; ++slot)
            ASSERT_EQ(f->fe.queueLengths[slot] | f->fe.queueFrames[slot][0], 0) << slot;
        EXPECT_EQ(f->fe.startupMode, 0);
        EXPECT_EQ(f->fe.awaitingActivity, awaiting);
        EXPECT_EQ(f->fe.reportedDelayMs, 72);
        EXPECT_EQ(f->fe.farAheadMs, 0);
        EXPECT_EQ(f->fe.residualDelay, 42.0f);
        EXPECT_EQ(f->fe.prevFarFrame[0], 3);
    }
}

TEST(NearEndDriver, FarHistoriesHoldTheBlocksNewestFirst)
{
    for (const int16_t rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        auto f = MakeRunning(rate);
        const int16_t length = static_cast<int16_t>(rate / 100);
        std::vector<int16_t> farFrame(length);
        // A ramp gives every sample its own value, so a swapped block or reversed order shows up
        // at the exact entry.
        for (int16_t n = 0; n < length; ++n)
            farFrame[n] = static_cast<int16_t>(n + 1);
        QueuePush(farFrame.data(), length, 1, f->fe);
        ASSERT_EQ(ProcessSilence(*f), 0);
        // The first block (samples 1..80) went in before the second, so the last sample is entry 0.
        for (int32_t m = 0; m < kFarHistoryLength; ++m) {
            const int16_t expected = m < length ? static_cast<int16_t>(length - m) : 0;
            ASSERT_EQ(FarHistory16(f->core.filter)[m], expected) << m;
            ASSERT_EQ(FarHistoryF(f->core.filter)[m], static_cast<float>(expected)) << m;
        }
    }
}
