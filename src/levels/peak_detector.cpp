// Near-end samples louder than the delayed far-end peaks: double talk, held for 8 x rateFactor blocks.
#include "levels/peak_detector.h"

#include <string.h>

#include "core/core_state.h"
#include "dsp/block_stats.h"

static constexpr int16_t kPeakHistoryLength = 1097;
static constexpr int16_t kPeakBlocksCompared = 6;

int32_t PeakDetectorInit(CoreState& core)
{
    memset(core.peakHistory.peaks, 0, sizeof core.peakHistory.peaks);
    ControlReset(core);
    return 0;
}

// Magnitude of a sample, with -32768 taken as 32767 so that it fits 16 bits.
static int32_t Magnitude(int16_t x)
{
    return x == -32768 ? 32767 : (x < 0 ? -x : x);
}

// Near-end samples whose power exceeds the running far-end peak power times the ratio.
static int32_t CountLoudNearSamples(const int16_t* near, const int16_t* farHistory16, int16_t farDelay,
                                    const CoreState& core)
{
    const int32_t pos = farDelay / kBlockLength;
    int32_t peak = BlockMax16(core.peakHistory.peaks + pos, kPeakBlocksCompared);
    int32_t count = 0;
    for (int32_t i = 0; i < kBlockLength; ++i) {
        // The reference rises through the block with the delayed far end; it is never reset per sample.
        const int32_t x = Magnitude(farHistory16[farDelay + 79 - i]);
        if (x > peak)
            peak = x;
        const int32_t nearSquare = static_cast<int32_t>(near[i]) * near[i];
        const double reference = static_cast<double>(peak * peak) * core.peakThresholdFactor;
        if (reference < nearSquare)
            count += 1;
    }
    return count;
}

void UpdatePeakDetector(const int16_t* far, const int16_t* near, const int16_t* farHistory16, int16_t farDelay,
                        int32_t rateFactor, CoreState& core)
{
    const int32_t count = CountLoudNearSamples(near, farHistory16, farDelay, core);
    if (count > 5 * rateFactor) {
        core.peakDoubleTalk = 1;
        core.peakDoubleTalkHold = static_cast<int16_t>(8 * rateFactor);
    } else if (core.peakDoubleTalkHold > 0) {
        core.peakDoubleTalkHold = static_cast<int16_t>(core.peakDoubleTalkHold - 1);
        core.peakDoubleTalk = 1;
    } else {
        core.peakDoubleTalk = 0;
        core.peakDoubleTalkHold = 0;
    }

    // The block's own peak joins the history only after its test.
    int16_t* peaks = core.peakHistory.peaks;
    memmove(peaks + 1, peaks, sizeof(int16_t) * (kPeakHistoryLength - 1));
    peaks[0] = BlockMaxAbs16(far, kBlockLength);
}
