// The core's state as Init leaves it: every stage's own initialiser, and the pipeline's blocks cleared.
#include <string.h>

#include "core/adaptation_control.h"
#include "core/adaptive_filter.h"
#include "core/core_state.h"
#include "core/filter_safeguard.h"
#include "levels/level_trackers.h"
#include "levels/peak_detector.h"
#include "levels/talk_state.h"
#include "output/comfort_noise_analysis.h"
#include "output/output_stage.h"

// Puts every stage in its starting state and returns ComfortNoiseInit's result, the only status
// the caller gets; by then all other stages are initialised.
int32_t CoreInit(CoreState& core, int16_t sampleRate)
{
    core.blockCount = 0;
    core.subBlockIndex = 0;
    memset(core.farSubBlock, 0, sizeof core.farSubBlock);
    memset(core.nearSubBlock, 0, sizeof core.nearSubBlock);
    memset(core.echoEstimate, 0, sizeof core.echoEstimate);
    memset(core.errorBlock, 0, sizeof core.errorBlock);
    memset(core.cancelledBlock, 0, sizeof core.cancelledBlock);
    memset(core.comfortNoiseBlock, 0, sizeof core.comfortNoiseBlock);
    memset(core.noiseAnalysisBuffer, 0, sizeof core.noiseAnalysisBuffer);
    core.subBlockStart = -16;
    core.subBlockEnd = 0;
    // 16000 gives 2 and any other value gives 1; no rate is rejected here. The factor must be set
    // before LevelTrackersInit and TalkStateInit, which take it as an argument.
    core.rateFactor = sampleRate == 16000 ? 2 : 1;
    // Zero says the buffer does not yet hold the first block of a pair.
    core.noiseAnalysisHalf = 0;
    LevelTrackersInit(core.rateFactor, core.levelTrackers);
    FilterInit(core.filter);
    PeakDetectorInit(core.peak);
    ControlReset(core.control);
    SafeguardReset(core.safeguard);
    TalkStateInit(core.talkStateParams, core.rateFactor);
    OutputMixInit(core.mix);
    return ComfortNoiseInit(core.comfortNoise);
}
