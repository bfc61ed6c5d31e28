/*
 * Fills the far-end queue from several start slots and drains it again, checking that the newest
 * frames survive, leave in push order with their own tags, and that a pop from the empty queue
 * yields silence.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "support/front_end_harness.h"

TEST(FarEndQueue, HoldsAtMost109FramesDroppingTheOldestAndPopsInOrderWithTags)
{
    struct Case { int16_t startSlot; int32_t pushes; };
    // From slot 0 the 110th push wraps the tail from 109 to 0 on a full ring.
    for (const Case c : {Case{0, 5}, {0, 110}, {0, 250}, {57, 110}, {109, 111}}) {
        SCOPED_TRACE(testing::Message() << "from slot " << c.startSlot << ", " << c.pushes << " pushes");
        auto f = MakeFrontEnd(8000);
        f->fe.queueHead = f->fe.queueTail = c.startSlot;
        for (int32_t k = 0; k < c.pushes; ++k) {
            const std::vector<int16_t> frame = Constant(80, static_cast<int16_t>(k));
            QueuePush(frame.data(), 80, static_cast<int16_t>(1000 + k), f->fe);
        }
        const int32_t kept = c.pushes < 109 ? c.pushes : 109;
        ASSERT_EQ(f->fe.queueCount, kept);
        // One of the 110 slots stays free, so equal indices mean empty. The + 110 covers a tail
        // behind the head: from slot 57, 110 pushes leave tail 57 and head 58, and -1 becomes 109.
        EXPECT_EQ(f->fe.queueCount, ((f->fe.queueTail - f->fe.queueHead) % 110 + 110) % 110);
        int32_t occupied = 0;
        for (const int16_t length : f->fe.queueLengths)
            occupied += length != 0;
        EXPECT_EQ(occupied, kept);

        // After 250 pushes the survivors are 141 to 249.
        for (int32_t k = c.pushes - kept; k < c.pushes; ++k) {
            int16_t frame[kMaxFrameLength];
            int16_t tag = -1;
            QueuePop(frame, &tag, f->fe);
            ASSERT_EQ(frame[0], k);
            ASSERT_EQ(frame[79], k);
            ASSERT_EQ(tag, 1000 + k);
        }
        EXPECT_EQ(f->fe.queueCount, 0);

        // Popping an empty queue gives silence and leaves tag and indices alone.
        int16_t frame[kMaxFrameLength];
        memset(frame, 0x55, sizeof frame);
        int16_t tag = -1;
        const int16_t head = f->fe.queueHead;
        QueuePop(frame, &tag, f->fe);
        EXPECT_EQ(tag, -1);
        // Sample 159 lies beyond an 80-sample frame, so the silence must cover more than the
        // current frame length.
        EXPECT_EQ(frame[159], 0);
        EXPECT_EQ(f->fe.queueHead, head);
        EXPECT_EQ(f->fe.queueCount, 0);
    }
}
