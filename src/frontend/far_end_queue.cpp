// Ring of 110 frame slots; one stays free, so it holds at most 109 frames (1090 ms).
#include <string.h>

#include "frontend/front_end_state.h"

// Wraps from slot 109 back to 0.
static int16_t NextSlot(int16_t slot) { return static_cast<int16_t>((slot + 1) % kQueueSlots); }

// n must lie in 1..160: more overruns the slot, and a stored 0 reads as an empty slot, at which
// QueuePop stops without moving the head.
int32_t QueuePush(const int16_t* samples, int16_t n, int16_t tag, FrontEndState& fe)
{
    memcpy(fe.queueFrames[fe.queueTail], samples, sizeof(int16_t) * n);
    fe.queueLengths[fe.queueTail] = n;
    fe.queueTags[fe.queueTail] = tag;
    if (NextSlot(fe.queueTail) == fe.queueHead) {
        // Full: the oldest frame makes room.
        fe.queueTail = NextSlot(fe.queueTail);
        // With head 0 and tail 109, the new frame stays in slot 109, slot 0 is given up, and the
        // pair becomes head 1, tail 0. The count stays at 109, one frame gained and one lost.
        fe.queueLengths[fe.queueHead] = 0;
        fe.queueHead = NextSlot(fe.queueHead);
    } else {
        fe.queueTail = NextSlot(fe.queueTail);
        fe.queueCount = static_cast<int16_t>(fe.queueCount + 1);
    }
    return 0;
}

int32_t QueuePop(int16_t* dest, int16_t* tag, FrontEndState& fe)
{
    const int16_t n = fe.queueLengths[fe.queueHead];
    if (n == 0) {
        // An empty slot has no length to go by, so dest needs room for all 160 samples at either
        // rate.
        memset(dest, 0, sizeof(int16_t) * kMaxFrameLength);
        return 0;
    }
    memcpy(dest, fe.queueFrames[fe.queueHead], sizeof(int16_t) * n);
    fe.queueLengths[fe.queueHead] = 0;
    *tag = fe.queueTags[fe.queueHead];
    fe.queueHead = NextSlot(fe.queueHead);
    fe.queueCount = static_cast<int16_t>(fe.queueCount - 1);
    return 0;
}
