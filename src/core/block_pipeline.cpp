// The core's per-block pipeline: far-end histories, then five sub-blocks of 16 samples through the
// level trackers, adaptation control, filter, safeguard and talk-state machine, then comfort noise and
// the output mix.
#include <stdlib.h>
#include <string.h>

#include "core/adaptation_control.h"
#include "core/adaptive_filter.h"
#include "core/block_scratch.h"
#include "core/core_state.h"
#include "core/filter/filter_kernels.h"
#include "core/filter_safeguard.h"
#include "dsp/block_stats.h"
#include "levels/level_trackers.h"
#include "levels/peak_detector.h"
#include "levels/power_ladder.h"
#include "levels/talk_state.h"
#include "output/comfort_noise_analysis.h"
#include "output/comfort_noise_synthesis.h"
#include "output/noise_sources.h"
#include "output/output_stage.h"

// Below three times the near-end floor (never taken above kPower64dB), and not suppressed.
static bool IsQuietSubBlock(const CoreState& core, int32_t k)
{
    double limit = 3.0 * core.levelTrackers.nearNoiseFloor;
    if (limit >= kPower64dB)
        limit = kPower64dB;
    // The comparison is strict, so a near-end floor of zero gives a limit of zero and no sub-block
    // counts as quiet.
    return core.talkStateParams.suppressBySubBlock[k] == 0 && core.levelTrackers.nearPower < limit;
}

static void AnalyseBackground(CoreState& core, int16_t quietSubBlocks)
{
    const bool qualifies = quietSubBlocks >= 4;
    if (core.rateFactor == 1) {
        if (qualifies)
            ComfortNoiseAnalyse(core.comfortNoise, core.cancelledBlock, kBlockLength);
        return;
    }
    // At 16000 Hz two consecutive qualifying blocks make one 10 ms stretch, earlier block first.
    if (!qualifies) {
        // A block that fails drops the stored half, so the two halves joined below are always
        // neighbours in time.
        core.noiseAnalysisHalf = 0;
    } else if (core.noiseAnalysisHalf == 0) {
        memcpy(core.noiseAnalysisBuffer, core.cancelledBlock, sizeof core.cancelledBlock);
        core.noiseAnalysisHalf = 1;
    } else {
        memcpy(core.noiseAnalysisBuffer + kBlockLength, core.cancelledBlock, sizeof core.cancelledBlock);
        ComfortNoiseAnalyse(core.comfortNoise, core.noiseAnalysisBuffer, 2 * kBlockLength);
        // Pairs do not overlap: four qualifying blocks in a row are analysed as 1+2 and 3+4.
        core.noiseAnalysisHalf = 0;
    }
}

// The count feeds start-up thresholds and, modulo 4, the noise-floor window phase. Months into a run it
// steps back by 2^30 instead of wrapping: the phase is kept and the count stays above every threshold.
static int32_t NextBlockCount(int32_t blockCount)
{
    // INT32_MAX leaves 3 modulo 4, so the next count must leave 0; the step back gives 1073741823
    // and the return 1073741824, which does.
    if (blockCount == INT32_MAX)
        blockCount -= 1 << 30;
    return blockCount + 1;
}

// The block's start: the far-end histories, the peak detector's block update, the scratch record.
static void StartBlock(const CoreBlockJob& job, BlockScratch& scratch)
{
    CoreState& core = *job.core;
    core.blockCount = NextBlockCount(core.blockCount);
    core.subBlockStart = -16;
    core.subBlockEnd = 0;

    PushFarHistory(job.far, core.filter, kBlockLength);
    UpdatePeakDetector(job.far, job.near, FarHistory16(core.filter), static_cast<int16_t>(core.filter.farDelay),
                       core.rateFactor, core.peak);

    BlockScratchStart(core.filter, scratch);
    core.subBlockIndex = 0;
}

// A sub-block up to the filter: the input levels, the far-end window and the adaptation decision.
static void SubBlockBeforeFilter(const CoreBlockJob& job, BlockScratch& scratch)
{
    CoreState& core = *job.core;
    core.subBlockStart += kSubBlockLength;
    core.subBlockEnd += kSubBlockLength;
    const int32_t s = core.subBlockStart;
    memcpy(core.farSubBlock, job.far + s, sizeof core.farSubBlock);
    memcpy(core.nearSubBlock, job.near + s, sizeof core.nearSubBlock);

    UpdateInputLevels(core.farSubBlock, core.nearSubBlock, core.subBlockIndex, core.blockCount, job.farTag,
                      core.rateFactor, core.levelTrackers, scratch.minima);
    UpdateFarWindowEnergy(core.blockCount, core.subBlockEnd, core.filter, core.levelTrackers, scratch);
    UpdateAdaptation(core.peak.doubleTalk, job.farTag, core.levelTrackers, core.filter, core.control);
}

// A sub-block after the filter: error levels, filter energy, safeguard, talk state, divergence.
// Counts the sub-block in quietSubBlocks when it is quiet.
static void SubBlockAfterFilter(const CoreBlockJob& job, BlockScratch& scratch, int32_t k, int16_t& quietSubBlocks)
{
    CoreState& core = *job.core;
    const int32_t s = core.subBlockStart;
    UpdateErrorLevels(core.errorBlock + s, core.echoEstimate, core.levelTrackers);
    UpdateFilterEnergy(core.filter, core.levelTrackers, scratch);
    SafeguardSubBlock(core.levelTrackers, core.control, core.rateFactor, core.errorBlock + s, core.nearSubBlock,
                      core.cancelledBlock + s, core.filter, core.safeguard);
    UpdatePeakThreshold(core.control.adaptCount, core.rateFactor, core.levelTrackers, core.peak);
    UpdateCancelledLevel(core.cancelledBlock + s, core.subBlockIndex, core.blockCount, core.peak.doubleTalk,
                         core.rateFactor, core.levelTrackers, scratch.minima);
    UpdateTalkState(core.subBlockIndex, core.filter.farDelay, core.rateFactor, core.levelTrackers,
                    core.talkStateParams);
    if (CheckDivergence(core.levelTrackers, core.control, core.rateFactor, core.safeguard))
        RestoreFilter(core, scratch);
#if !defined(NDEBUG) || defined(ECHOCANCEL_CHECK_BLOCK_SCRATCH)
    // A writer of the taps, the histories or the floor windows that did not say so.
    if (!BlockScratchHolds(core.filter, core.levelTrackers, scratch))
        abort();
#endif

    if (IsQuietSubBlock(core, k))
        quietSubBlocks = static_cast<int16_t>(quietSubBlocks + 1);
    core.subBlockIndex += 1;
}

// The block's end: the background analysis, the comfort noise (from the job's own source where it
// has one) and the output mix.
static void EndBlock(const CoreBlockJob& job, int16_t quietSubBlocks)
{
    CoreState& core = *job.core;
    AnalyseBackground(core, quietSubBlocks);
    NoiseSource* const previous = job.noise ? SelectNoiseSource(job.noise) : nullptr;
    ComfortNoiseSynthesise(core.comfortNoise, core.comfortNoiseBlock);
    if (job.noise)
        SelectNoiseSource(previous);
    MixOutputBlock(core.cancelledBlock, core.comfortNoiseBlock, core.talkStateParams, core.levelTrackers,
                   core.rateFactor, core.mix, job.out);
}

// Each stage runs for every job before the next stage, so that the dependent chains of different
// instances are in flight together; each instance still sees its own stages in their own order, and
// instances share no state, so each gets the bits it gets alone.
void CoreProcessBlocks(const CoreBlockJob* jobs, int32_t count)
{
    BlockScratch scratch[kMaxInterleavedCores];
    int16_t quietSubBlocks[kMaxInterleavedCores] = {};
    for (int32_t i = 0; i < count; ++i)
        StartBlock(jobs[i], scratch[i]);
    for (int32_t k = 0; k < kSubBlocksPerBlock; ++k) {
        for (int32_t i = 0; i < count; ++i)
            SubBlockBeforeFilter(jobs[i], scratch[i]);
        FilterSubBlocks(jobs, scratch, count);
        for (int32_t i = 0; i < count; ++i)
            SubBlockAfterFilter(jobs[i], scratch[i], k, quietSubBlocks[i]);
    }
    for (int32_t i = 0; i < count; ++i)
        EndBlock(jobs[i], quietSubBlocks[i]);
}

int32_t CoreProcessBlock(const int16_t* far, const int16_t* near, int16_t* out, int16_t farTag, CoreState& core)
{
    const CoreBlockJob job{far, near, out, farTag, &core, nullptr};
    CoreProcessBlocks(&job, 1);
    return 0;
}
