// When the filter may adapt, with which step, and the smoothed far-end window and tap energies.
#pragma once
#include <stdint.h>

struct AdaptiveFilter;
struct BlockScratch;
struct LevelTrackers;

struct AdaptationControl {
    uint8_t adaptEnabled;
    int32_t adaptCount;  // sub-blocks adapted since the start or the last restore
    int16_t stepHoldFactor;
    // Sub-blocks in a row whose error stood low, middling or high against the near-end floor.
    int32_t lowErrorRun;
    int32_t midErrorRun;
    int32_t highErrorRun;
};

// Adaptation allowed, nothing counted yet.
void ControlReset(AdaptationControl& control);
// Takes the window's sum of squares from the window before, held in scratch, when this one is that
// window moved on, and leaves its own there. subBlockEnd is one past the sub-block's last sample.
void UpdateFarWindowEnergy(int32_t blockCount, int32_t subBlockEnd, AdaptiveFilter& filter, LevelTrackers& lv,
                           BlockScratch& scratch);
// Whether the filter adapts in this sub-block, and with which step.
void UpdateAdaptation(int16_t peakDoubleTalk, int16_t farTag, const LevelTrackers& lv, AdaptiveFilter& filter,
                      AdaptationControl& control);
// Takes the taps' interleaved energy from scratch when the filter left it there.
void UpdateFilterEnergy(const AdaptiveFilter& filter, LevelTrackers& lv, BlockScratch& scratch);
