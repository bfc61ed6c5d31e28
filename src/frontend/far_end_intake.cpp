// Accepts far-end frames: keeps the queue at the length the reported delay calls for, remembers the
// recent quiet frames, and tops a short queue up with them while the far end is silent.
#include <string.h>

#include "core/core_state.h"
#include "dsp/block_stats.h"
#include "frontend/front_end_state.h"
#include "levels/power_ladder.h"

// The ring keeps at most this many frames; pushing more only pushes out frames of the same call.
constexpr int32_t kQueueCapacity = kQueueSlots - 1;

struct TopUpBounds {
    int32_t lo;
    int32_t hi;
};

// lo: the shortest queue whose frames, with the core's largest bulk delay (kAecLongestBulkDelaySamples) on top,
// still reach the reported delay; hi: the length the top-up restores.
static TopUpBounds ComputeTopUpBounds(int32_t delayMs, int32_t rateFactor)
{
    const int32_t framesSpanned = kAecLongestBulkDelaySamples / (80 * rateFactor);
    const int32_t frames = delayMs / 10;
    TopUpBounds b;
    if (delayMs < 50) {
        b.lo = frames - framesSpanned > 1 ? frames - framesSpanned : 1;
        b.hi = frames;
    } else {
        b.lo = frames - framesSpanned > 2 ? frames - framesSpanned : 2;
        const int32_t h = 9 * delayMs / 100 < frames - 2 ? 9 * delayMs / 100 : frames - 2;
        b.hi = h - 2 > b.lo + 1 ? h - 2 : b.lo + 1;
    }
    return b;
}

static bool IsLoud(const int16_t* samples, int16_t length, float farNoiseFloor)
{
    const double power = BlockEnergy16(samples, length) / length;
    return power >= 50.0 * farNoiseFloor && power >= kPower34dB;  // equality counts as loud
}

static void RememberQuietFrame(const int16_t* samples, int16_t length, FrontEndState& fe)
{
    fe.quietCount = fe.quietCount > 32000 ? int16_t(32000) : static_cast<int16_t>(fe.quietCount + 1);
    memcpy(fe.quietHistory[fe.quietHistoryIndex], samples, sizeof(int16_t) * length);
    fe.quietHistoryIndex = static_cast<int16_t>((fe.quietHistoryIndex + 1) % kQuietHistoryFrames);
}

// The delay the queue must cover now: the reported one, and the far-end frames that came since, which
// the near end has yet to meet.
static int32_t QueueDelayMs(const FrontEndState& fe)
{
    const int32_t delay = fe.reportedDelayMs + fe.farAheadMs;
    return delay < 32767 ? delay : 32767;
}

// Inserts quiet frames from the newest back in time, wrapping through the history and repeating it.
static void TopUpQueue(int16_t length, int16_t tag, FrontEndState& fe, const CoreState& core)
{
    const TopUpBounds b = ComputeTopUpBounds(QueueDelayMs(fe), core.rateFactor);
    if (fe.queueCount >= b.lo)
        return;
    const int32_t n = b.hi - fe.queueCount;
    // A delay grown far beyond the ring (far-end frames without near-end frames) asks for more frames
    // than it holds; only the last ones pushed would survive, so push just those.
    const int32_t first = n > kQueueCapacity ? n - kQueueCapacity : 0;
    for (int32_t i = first; i < n; ++i) {
        const int32_t row = ((fe.quietHistoryIndex - 1 - i) % kQuietHistoryFrames + kQuietHistoryFrames) %
                            kQuietHistoryFrames;
        QueuePush(fe.quietHistory[row], length, tag, fe);
    }
}

int32_t FarEndIntake(const int16_t* samples, int16_t length, int16_t tag, FrontEndState& fe, CoreState& core)
{
    if (length != fe.sampleRate / 100)
        return -1;
    // Saturates instead of wrapping negative when the near end stalls for minutes.
    fe.farAheadMs = fe.farAheadMs > 32767 - 10 ? int16_t(32767) : static_cast<int16_t>(fe.farAheadMs + 10);

    if (IsLoud(samples, length, core.levelTrackers.farNoiseFloor)) {
        fe.quietCount = 0;
    } else {
        RememberQuietFrame(samples, length, fe);
        if (fe.quietCount >= 10 && fe.startupMode == 0)
            TopUpQueue(length, tag, fe, core);
    }

    if (QueueDelayMs(fe) / 10 > fe.queueCount + 1)
        QueuePush(samples, length, tag, fe);
    return 0;
}
