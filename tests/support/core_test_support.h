// A freshly initialised core for the core's unit tests, with the level fields that the adaptation
// control and the safeguard read set to known values (independent of the level trackers' own init).
#pragma once
#include <memory>

#include "core/block_scratch.h"
#include "core/core_state.h"
#include "core/filter_safeguard.h"
#include "levels/peak_detector.h"

inline std::unique_ptr<CoreState> MakeCore(int16_t sampleRate = 8000)
{
    auto core = std::make_unique<CoreState>();
    CoreInit(*core, sampleRate);
    LevelTrackers& lv = core->levelTrackers;
    lv.farPower = lv.nearPower = lv.errorPower = lv.cancelledPower = lv.echoEstimatePower = 2605.4f;
    lv.farEnergySmoothed = 2605.4f;
    lv.farEnergySmoothing = 0.00024f / core->rateFactor;
    lv.filterEnergy = 0.01f;
    lv.farNoiseFloor = 2605.4f;
    lv.nearNoiseFloor = 260540.0f;
    lv.cancelledNoiseFloor = 260540.0f;
    return core;
}

// Puts the core into sub-block k of a block, as the pipeline does before each stage.
inline void EnterSubBlock(CoreState& core, int32_t k)
{
    core.subBlockIndex = k;
    core.subBlockStart = 16 * k;
    core.subBlockEnd = 16 * k + 16;
}

// The safeguard's sub-block as the pipeline runs it, with the peak threshold that follows it.
inline void RunSafeguard(CoreState& core)
{
    const int32_t s = core.subBlockStart;
    SafeguardSubBlock(core.levelTrackers, core.control, core.rateFactor, core.errorBlock + s, core.nearSubBlock,
                      core.cancelledBlock + s, core.filter, core.safeguard);
    UpdatePeakThreshold(core.control.adaptCount, core.rateFactor, core.levelTrackers, core.peak);
}

// The divergence watch as the pipeline runs it; true when it restored the taps from their copy.
inline bool RunDivergenceWatch(CoreState& core, BlockScratch& scratch)
{
    if (!CheckDivergence(core.levelTrackers, core.control, core.rateFactor, core.safeguard))
        return false;
    RestoreFilter(core, scratch);
    return true;
}
