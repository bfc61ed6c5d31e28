// Validates near-end frames, passes them through during start-up, and afterwards feeds the core one
// far-end frame per near-end frame, in blocks of 80 samples.
#include <string.h>

#include "core/adaptation_control.h"
#include "core/core_state.h"
#include "dsp/block_stats.h"
#include "frontend/front_end_state.h"
#include "levels/level_trackers.h"
#include "levels/peak_detector.h"
#include "levels/talk_state.h"
#include "output/comfort_noise_analysis.h"

int32_t FrontEndInit(int16_t sampleRate, FrontEndState& fe, CoreState& core)
{
    if (sampleRate != 8000 && sampleRate != 16000)
        return -1;
    memset(&fe, 0, sizeof fe);  // every table value not listed below is 0
    fe.sampleRate = sampleRate;
    fe.startupMode = 1;
    fe.startupSmoothing = 0.2f;
    fe.residualSmoothing = 0.1f;
    fe.awaitingActivity = 1;
    return CoreInit(core, sampleRate);
}

int16_t DetectFirstActivity(const int16_t* frame, int16_t length, int16_t tag, FrontEndState& fe)
{
    const double power = BlockEnergy16(frame, length) / length;
    if (fe.awaitingActivity != 1)
        return 0;
    if (power > 20 && power < 600000 && tag == 1) {
        fe.awaitingActivity = 0;
        return 1;
    }
    return 0;
}

int32_t FirstActivityRestart(CoreState& core)
{
    core.blockCount = 0;
    core.subBlockIndex = 0;
    LevelTrackersInit(core.rateFactor, core.levelTrackers);
    PeakDetectorInit(core);
    ControlReset(core);
    TalkStateInit(core.talkStateParams, core.rateFactor);
    return ComfortNoiseInit(core.comfortNoise);
}

int32_t FrontEndReset(FrontEndState& fe, CoreState& core)
{
    const int32_t result = CoreInit(core, fe.sampleRate);
    core.resetRequest = 0;
    fe.queueHead = 0;
    fe.queueTail = 0;
    fe.queueCount = 0;
    memset(fe.queueFrames, 0, sizeof fe.queueFrames);
    memset(fe.queueLengths, 0, sizeof fe.queueLengths);
    return result;
}

static int16_t LimitDelay(int16_t reported)
{
    if (reported <= kAecMinDelayMs)
        return kAecMinDelayMs;
    if (reported >= kAecLongestQueueDelayMs)
        return kAecLongestQueueDelayMs;  // not kAecMaxDelayMs: the queue holds at most 109 frames
    return reported;
}

int32_t NearEndProcess(const int16_t* near, int16_t* out, int16_t length, int16_t delayMs, FrontEndState& fe,
                       CoreState& core)
{
    if (length != fe.sampleRate / 100)
        return -1;
    if (fe.nearFrameCount < INT32_MAX)
        fe.nearFrameCount += 1;  // held at the top after months of frames; only start-up reads it
    fe.delayMs = LimitDelay(delayMs);

    int32_t result = 0;
    if (fe.startupMode != 0) {
        StartupAlign(fe);
        if (fe.nearFrameCount > 50)
            fe.startupMode = 0;
        memmove(out, near, sizeof(int16_t) * length);
    } else {
        int16_t farFrame[kMaxFrameLength];
        int16_t tag = 1;
        if (fe.queueCount == 0) {
            memcpy(farFrame, fe.prevFarFrame, sizeof(int16_t) * length);  // repeat the last frame, tag 1
        } else {
            QueuePop(farFrame, &tag, fe);
            memcpy(fe.prevFarFrame, farFrame, sizeof(int16_t) * length);
        }
        if (DetectFirstActivity(farFrame, length, tag, fe) == 1)
            FirstActivityRestart(core);
        AlignDelay(fe, core);
        for (int32_t offset = 0; offset < length; offset += kBlockLength)
            result = CoreProcessBlock(farFrame + offset, near + offset, out + offset, tag, core);
        if (core.resetRequest == 1)
            FrontEndReset(fe, core);
    }
    if (delayMs < kAecMinDelayMs || delayMs > kAecMaxDelayMs)
        result = -2;
    return result;
}
