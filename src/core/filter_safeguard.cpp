// Known-good copy of the taps, kept aligned with the bulk delay; divergence watch and restore; and the
// per-sample choice between the cancelled and the unprocessed near-end signal.
#include <string.h>

#include "core/adaptation_control.h"
#include "core/core_state.h"
#include "core/filter_safeguard.h"
#include "core/block_scratch.h"
#include "levels/power_ladder.h"

// A NaN value comes out as limit, because the comparison is then false.
static double AtMost(double value, double limit) { return value < limit ? value : limit; }

// Crossfade length in samples, one position per sample: 0 is all error signal, 32 all near-end.
// The factor 0.03125 in SelectOutput is 1 / 32 and must change with it.
constexpr int16_t kCrossfadeLength = 32;
constexpr int32_t kCloseTriggerLimit = 960;

// A fresh copy matches the current delay by construction, so a pending realignment is dropped.
// Clearing convergedRun makes the next backup wait for another full run.
static void BackUpTaps(CoreState& core)
{
    memcpy(core.filter.backupTaps, core.filter.taps, sizeof core.filter.backupTaps);
    core.convergedRun = 0;
    core.realignRequest = 0;
    core.backupDelay = core.filter.farDelay;
}

// Shifts the copy by the change of bulk delay: a longer delay moves the taps toward index 0.
static void RealignBackup(CoreState& core)
{
    float* backup = core.filter.backupTaps;
    // With backupDelay 120 and farDelay 130, d is 10: entry 10 moves to index 0 and the last 10
    // entries become zero. With the delays swapped, entry 0 moves to index 10 and the first 10 are
    // cleared.
    const int16_t d = static_cast<int16_t>(core.filter.farDelay - core.backupDelay);
    const int32_t shift = d < 0 ? -d : d;
    // No entry would survive such a shift, and kTaps - shift must not go negative in the sizes
    // below.
    if (shift >= kTaps) {
        memset(backup, 0, sizeof(float) * kTaps);
    } else if (d > 0) {
        memmove(backup, backup + shift, sizeof(float) * (kTaps - shift));
        memset(backup + kTaps - shift, 0, sizeof(float) * shift);
    } else {
        memmove(backup + shift, backup, sizeof(float) * (kTaps - shift));
        memset(backup, 0, sizeof(float) * shift);
    }
    core.realignRequest = 0;
    core.backupDelay = core.filter.farDelay;
}

// Until adaptCount first passes 1600 the factor comes from the noise floors. After that it follows
// the filter energy, even when a restore sets adaptCount back to 0, because thresholdMatured stays
// set.
static void SetPeakThreshold(CoreState& core)
{
    const LevelTrackers& lv = core.levelTrackers;
    const int32_t rf = core.rateFactor;
    if (core.adaptCount > 1600) {
        // With rateFactor 1, calls entering at 1000 to 1100 take the high factor. The last one
        // clears the counter and the increment below makes it 1, so the next low stretch is 999
        // calls.
        if (core.thresholdCycle < 1000 * rf) {
            core.peakThresholdFactor = static_cast<float>(static_cast<double>(lv.filterEnergy) * 5.0119f);
        } else {
            // The last part of every cycle raises the bar twentyfold.
            core.peakThresholdFactor = static_cast<float>(static_cast<double>(lv.filterEnergy) * 100.0);
            if (core.thresholdCycle > 1099 * rf)
                core.thresholdCycle = 0;
        }
        core.thresholdMatured = 1;
        core.thresholdCycle += 1;
    } else if (core.thresholdMatured == 1) {
        core.peakThresholdFactor = static_cast<float>(static_cast<double>(lv.filterEnergy) * 5.0119f);
    } else {
        // With a far floor of 10, a near floor of 50 gives 10, 20 gives 4 (above 12.589) and 12
        // gives 0.5.
        const double fn = lv.farNoiseFloor;
        if (4.0 * fn < lv.nearNoiseFloor)
            core.peakThresholdFactor = 10.0f;
        else if (fn * 1.2589f < lv.nearNoiseFloor)
            core.peakThresholdFactor = 4.0f;
        else
            core.peakThresholdFactor = 0.5f;
    }
}

// Settled at either end, the sub-block is copied whole. Otherwise the position moves one step per
// sample and is kept between sub-blocks, so a change of mind midway turns back from where the mix
// stands.
static void SelectOutput(CoreState& core)
{
    const int32_t s = core.subBlockStart;
    if (core.crossfadePos == 0 && core.errorBelowNear == 1) {
        for (int32_t i = 0; i < kSubBlockLength; ++i)
            core.cancelledBlock[s + i] = core.errorBlock[s + i];
    } else if (core.crossfadePos == kCrossfadeLength && core.errorBelowNear == 0) {
        for (int32_t i = 0; i < kSubBlockLength; ++i)
            core.cancelledBlock[s + i] = static_cast<float>(core.nearSubBlock[i]);
    } else {
        for (int32_t i = 0; i < kSubBlockLength; ++i) {
            if (core.errorBelowNear == 1) {
                if (core.crossfadePos > 0)
                    core.crossfadePos = static_cast<int16_t>(core.crossfadePos - 1);
            } else if (core.crossfadePos < kCrossfadeLength) {
                core.crossfadePos = static_cast<int16_t>(core.crossfadePos + 1);
            }
            const int32_t p = core.crossfadePos;
            // At p = 8, an error sample of 100 and a near sample of 500 give (24 * 100 + 8 * 500)
            // / 32 = 200.
            const double mixed = (kCrossfadeLength - p) * static_cast<double>(core.errorBlock[s + i]) +
                                 p * static_cast<double>(core.nearSubBlock[i]);
            core.cancelledBlock[s + i] = static_cast<float>(mixed * 0.03125);
        }
    }
}

// The order matters: the flag is set before SelectOutput reads it, and a backup comes before
// realignment so that a new copy is not shifted.
void SafeguardSubBlock(CoreState& core)
{
    const LevelTrackers& lv = core.levelTrackers;
    const double pn = lv.nearPower;
    const double pe = lv.errorPower;
    const double nearFloor = AtMost(lv.nearNoiseFloor, kPower64dB);

    core.errorBelowNear = (pn > pe && pn > nearFloor) ? 1 : 0;
    // Quiet or non-adapting sub-blocks leave the run as it stands; only an audible one with too
    // much error breaks it.
    if (core.adaptEnabled == 1 && pn > nearFloor) {
        if (2.0 * pe < pn)
            core.convergedRun += 1;
        else
            core.convergedRun = 0;
    }
    if (core.convergedRun >= 100 * core.rateFactor)
        BackUpTaps(core);
    if (core.realignRequest == 1)
        RealignBackup(core);
    SetPeakThreshold(core);
    SelectOutput(core);
}

// Restores, unless the restores come so close together that only a full re-initialisation helps;
// true when it restored.
static bool ActOnTrigger(CoreState& core, BlockScratch& scratch)
{
    // A mark above adaptCount dates from before the count started over. Unadjusted, mark 900 and
    // count 600 would give -300 and pass for a close trigger.
    const int32_t mark = core.safeguardMark > core.adaptCount ? 0 : core.safeguardMark;
    if (core.adaptCount - mark < 20 * core.rateFactor)
        core.closeTriggerCount += 1;
    else
        core.closeTriggerCount = 0;
    if (core.closeTriggerCount >= kCloseTriggerLimit) {
        core.resetRequest = 1;
        core.closeTriggerCount = 0;
        core.safeguardMark = core.adaptCount;
        return false;
    }
    RestoreFilter(core, scratch);
    // Taken after RestoreFilter has cleared adaptCount, so the mark becomes 0.
    core.safeguardMark = core.adaptCount;
    return true;
}

// Two watches run side by side, and both run counters are updated before anything is acted on. The
// result is true only when the taps were really restored, not when a reset was requested instead.
bool CheckDivergence(CoreState& core, BlockScratch& scratch)
{
    const LevelTrackers& lv = core.levelTrackers;
    const double pn = lv.nearPower;
    const double pe = lv.errorPower;
    const int32_t rf = core.rateFactor;
    bool trigger = false;

    // Error grossly louder than a clearly audible microphone signal while adapting.
    if (core.adaptEnabled == 1 && pn > AtMost(2.0 * lv.nearNoiseFloor, kPower64dB) && pe > 30.0 * pn) {
        core.divergeRunStrong += 1;
        if (core.divergeRunStrong > 10 * rf) {
            trigger = true;
            core.divergeRunStrong = 0;
        }
    } else {
        core.divergeRunStrong = 0;
    }

    // Lower bar, longer patience, and no condition on adaptation or noise floor: with rateFactor 1
    // the 301st sub-block in a row triggers, against the 11th above.
    if (pe > 3.0 * pn) {
        core.divergeRunWeak += 1;
        if (core.divergeRunWeak > 300 * rf) {
            trigger = true;
            core.divergeRunWeak = 0;
        }
    } else {
        core.divergeRunWeak = 0;
    }

    // A trigger at adaptCount 480 or below is dropped, though its run has already started over.
    return trigger && core.adaptCount > 480 && ActOnTrigger(core, scratch);
}

void RestoreFilter(CoreState& core, BlockScratch& scratch)
{
    AdaptiveFilter& filter = core.filter;
    memcpy(filter.taps, filter.backupTaps, sizeof filter.taps);
    // The copy keeps the taps' address, so widened taps carried for it would still look valid;
    // they are emptied before the energy is taken.
    TapsChanged(scratch);
    UpdateFilterEnergy(core, scratch);
    core.noiseMixWeight = 0.0f;
    // Starting from 0 also holds off the next restore until the count passes 480 again.
    core.adaptCount = 0;
    core.adaptEnabled = 1;
    core.errorBelowNear = 1;
    core.convergedRun = 0;
    core.peakDoubleTalk = 0;
    core.peakDoubleTalkHold = 0;
    // Position 0 is the cancelled end, so the next output is the error signal whole or a fade that
    // starts from it.
    core.crossfadePos = 0;
    core.lowErrorRun = 0;
    core.midErrorRun = 0;
    filter.stepSize = 1.0f;
    filter.windowEnergy = 0.0f;
    UpdateFarWindowEnergy(core, scratch);
}
