// Validates near-end frames, passes them through during start-up, and afterwards feeds the core one
// far-end frame per near-end frame, in blocks of 80 samples.
#include <string.h>

#include "core/adaptation_control.h"
#include "core/core_state.h"
#include "core/filter_safeguard.h"
#include "dsp/block_stats.h"
#include "frontend/front_end_state.h"
#include "levels/level_trackers.h"
#include "levels/peak_detector.h"
#include "levels/talk_state.h"
#include "output/comfort_noise_analysis.h"

int32_t FrontEndInit(int16_t sampleRate, FrontEndState& fe, CoreState& core)
{
    // Tested before anything is written, so a refused rate leaves a running instance intact.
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
    // Energy per sample, so the same limits serve frames of 80 and 160 samples. A frame held at
    // 100 gives 10000, which lies inside them.
    const double power = BlockEnergy16(frame, length) / length;
    if (fe.awaitingActivity != 1)
        return 0;
    // Both limits are exclusive. Silence and very loud frames leave the flag set, so the next
    // frame is tried again.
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
    PeakDetectorInit(core.peak);
    ControlReset(core.control);
    SafeguardReset(core.safeguard);
    TalkStateInit(core.talkStateParams, core.rateFactor);
    return ComfortNoiseInit(core.comfortNoise);
}

int32_t FrontEndReset(FrontEndState& fe, CoreState& core)
{
    const int32_t result = CoreInit(core, fe.sampleRate);
    core.safeguard.resetRequest = 0;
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

// The frame's way to the core: checks, delay, start-up pass-through, then the far-end frame taken from
// the queue and aligned. Returns -1 for a refused frame, 0 when the frame is done, 1 when the core's
// blocks are to run on farFrame with tag.
static int32_t NearEndBegin(const int16_t* near, int16_t* out, int16_t length, int16_t delayMs, FrontEndState& fe,
                            CoreState& core, int16_t* farFrame, int16_t& tag)
{
    if (length != fe.sampleRate / 100)
        return -1;
    if (fe.nearFrameCount < INT32_MAX)
        fe.nearFrameCount += 1;  // held at the top after months of frames; only start-up reads it
    fe.reportedDelayMs = LimitDelay(delayMs);
    fe.farAheadMs = 0;

    if (fe.startupMode != 0) {
        StartupAlign(fe);
        if (fe.nearFrameCount > 50)
            fe.startupMode = 0;
        memmove(out, near, sizeof(int16_t) * length);
        return 0;
    }
    tag = 1;
    if (fe.queueCount == 0) {
        memcpy(farFrame, fe.prevFarFrame, sizeof(int16_t) * length);  // repeat the last frame, tag 1
    } else {
        QueuePop(farFrame, &tag, fe);
        memcpy(fe.prevFarFrame, farFrame, sizeof(int16_t) * length);
    }
    if (DetectFirstActivity(farFrame, length, tag, fe) == 1)
        FirstActivityRestart(core);
    AlignDelay(fe, core);
    return 1;
}

// After the core's blocks: its reset request.
static void NearEndAfterCore(FrontEndState& fe, CoreState& core)
{
    if (core.safeguard.resetRequest == 1)
        FrontEndReset(fe, core);
}

static int32_t DelayResult(int16_t delayMs, int32_t result)
{
    return delayMs < kAecMinDelayMs || delayMs > kAecMaxDelayMs ? -2 : result;
}

int32_t NearEndProcess(const int16_t* near, int16_t* out, int16_t length, int16_t delayMs, FrontEndState& fe,
                       CoreState& core)
{
    int16_t farFrame[kMaxFrameLength];
    int16_t tag = 1;
    const int32_t begun = NearEndBegin(near, out, length, delayMs, fe, core, farFrame, tag);
    if (begun < 0)
        return -1;
    int32_t result = 0;
    if (begun == 1) {
        for (int32_t offset = 0; offset < length; offset += kBlockLength)
            result = CoreProcessBlock(farFrame + offset, near + offset, out + offset, tag, core);
        NearEndAfterCore(fe, core);
    }
    return DelayResult(delayMs, result);
}

void NearEndProcessGroup(NearEndJob* jobs, int32_t count)
{
    int16_t farFrames[kMaxInterleavedCores][kMaxFrameLength];
    int16_t tags[kMaxInterleavedCores] = {};
    bool toCore[kMaxInterleavedCores] = {};
    for (int32_t i = 0; i < count; ++i) {
        NearEndJob& job = jobs[i];
        const int32_t begun =
            NearEndBegin(job.near, job.out, job.length, job.delayMs, *job.fe, *job.core, farFrames[i], tags[i]);
        job.result = begun < 0 ? -1 : DelayResult(job.delayMs, 0);
        toCore[i] = begun == 1;
    }
    // Block b of every instance whose frame has one, at 8000 and 16000 Hz alike.
    for (int32_t offset = 0; offset < kMaxFrameLength; offset += kBlockLength) {
        CoreBlockJob blocks[kMaxInterleavedCores];
        int32_t n = 0;
        for (int32_t i = 0; i < count; ++i) {
            const NearEndJob& job = jobs[i];
            if (toCore[i] && offset < job.length)
                blocks[n++] = {
                    farFrames[i] + offset, job.near + offset, job.out + offset, tags[i], job.core, job.noise};
        }
        if (n > 0)
            CoreProcessBlocks(blocks, n);
    }
    for (int32_t i = 0; i < count; ++i)
        if (toCore[i])
            NearEndAfterCore(*jobs[i].fe, *jobs[i].core);
}
