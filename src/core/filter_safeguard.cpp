// Known-good copy of the taps, kept aligned with the bulk delay; divergence watch and restore; and the
// per-sample choice between the cancelled and the unprocessed near-end signal.
#include <string.h>

#include "core/adaptation_control.h"
#include "core/core_state.h"
#include "core/filter_safeguard.h"
#include "core/block_scratch.h"
#include "levels/power_ladder.h"

// Protects the adaptive filter with a second copy of its taps and picks the signal that leaves the
// sub-block. SafeguardSubBlock compares error and near-end power, renews the copy after a long run
// of good cancellation, shifts it when the delay has moved, and then writes the output.
// CheckDivergence watches for runs of an error louder than the near end; when it returns true,
// RestoreFilter is to follow, because the safeguard mark has by then been cleared in expectation
// of adaptCount restarting. Run lengths scale with rateFactor.
static double AtMost(double value, double limit) { return value < limit ? value : limit; }

// The factor 0.03125 in SelectOutput is 1/32 and has to change together with this length.
constexpr int16_t kCrossfadeLength = 32;
constexpr int32_t kCloseTriggerLimit = 960;

// With errorBelowNear 1 and crossfadePos 0 the output starts as the cancelled signal, without a
// fade. The copy of the taps belongs to AdaptiveFilter and is not cleared here.
void SafeguardReset(Safeguard& guard)
{
    guard.errorBelowNear = 1;
    guard.convergedRun = 0;
    guard.crossfadePos = 0;
    guard.divergeRunStrong = 0;
    guard.divergeRunWeak = 0;
    guard.resetRequest = 0;
    guard.realignRequest = 0;
    guard.backupDelay = 0;
    guard.closeTriggerCount = 0;
    guard.safeguardMark = 0;
}

static void BackUpTaps(AdaptiveFilter& filter, Safeguard& guard)
{
    memcpy(filter.backupTaps, filter.taps, sizeof filter.backupTaps);
    // The next copy needs a full new run.
    guard.convergedRun = 0;
    // A copy taken now already fits the current delay, so a pending shift is dropped.
    guard.realignRequest = 0;
    guard.backupDelay = filter.farDelay;
}

// Shifts the copy by the change of bulk delay: a longer delay moves the taps toward index 0.
static void RealignBackup(AdaptiveFilter& filter, Safeguard& guard)
{
    float* backup = filter.backupTaps;
    // Going from delay 40 to 50 gives d = 10: tap 10 of the copy moves to index 0 and the last 10
    // taps become zero.
    const int16_t d = static_cast<int16_t>(filter.farDelay - guard.backupDelay);
    const int32_t shift = d < 0 ? -d : d;
    // No tap would remain in range, and kTaps - shift below must not go negative, as it becomes an
    // unsigned size.
    if (shift >= kTaps) {
        memset(backup, 0, sizeof(float) * kTaps);
    } else if (d > 0) {
        memmove(backup, backup + shift, sizeof(float) * (kTaps - shift));
        memset(backup + kTaps - shift, 0, sizeof(float) * shift);
    } else {
        // Also taken for d = 0, where the copy moves onto itself and nothing is cleared. The
        // ranges overlap, hence memmove.
        memmove(backup + shift, backup, sizeof(float) * (kTaps - shift));
        memset(backup, 0, sizeof(float) * shift);
    }
    guard.realignRequest = 0;
    guard.backupDelay = filter.farDelay;
}

static void SelectOutput(const float* error, const int16_t* near, float* cancelled, Safeguard& guard)
{
    if (guard.crossfadePos == 0 && guard.errorBelowNear == 1) {
        for (int32_t i = 0; i < kSubBlockLength; ++i)
            cancelled[i] = error[i];
    } else if (guard.crossfadePos == kCrossfadeLength && guard.errorBelowNear == 0) {
        for (int32_t i = 0; i < kSubBlockLength; ++i)
            cancelled[i] = static_cast<float>(near[i]);
    } else {
        for (int32_t i = 0; i < kSubBlockLength; ++i) {
            // The position steps before the sample is mixed, so a fade from 0 begins at 1/32 near
            // end and takes 32 samples, two sub-blocks. If the choice flips midway, it walks back
            // from where it stands and the output does not jump.
            if (guard.errorBelowNear == 1) {
                if (guard.crossfadePos > 0)
                    guard.crossfadePos = static_cast<int16_t>(guard.crossfadePos - 1);
            } else if (guard.crossfadePos < kCrossfadeLength) {
                guard.crossfadePos = static_cast<int16_t>(guard.crossfadePos + 1);
            }
            const int32_t p = guard.crossfadePos;
            const double mixed =
                (kCrossfadeLength - p) * static_cast<double>(error[i]) + p * static_cast<double>(near[i]);
            // The weights add up to 32. At p = 8, error 100 and near 300 give 24 * 100 + 8 * 300 =
            // 4800, scaled to 150.
            cancelled[i] = static_cast<float>(mixed * 0.03125);
        }
    }
}

void SafeguardSubBlock(const LevelTrackers& lv, const AdaptationControl& control, int32_t rateFactor,
                       const float* error, const int16_t* near, float* cancelled, AdaptiveFilter& filter,
                       Safeguard& guard)
{
    const double pn = lv.nearPower;
    const double pe = lv.errorPower;
    // The cap lets a near end above kPower64dB count as audible however high the noise floor
    // estimate has risen.
    const double nearFloor = AtMost(lv.nearNoiseFloor, kPower64dB);

    // Both comparisons are strict, so silence or equal powers select the unprocessed near end.
    guard.errorBelowNear = (pn > pe && pn > nearFloor) ? 1 : 0;
    // While adaptation is off or the near end is at the floor, the run is held, neither extended
    // nor cleared.
    if (control.adaptEnabled == 1 && pn > nearFloor) {
        // The error must be below half the near-end power: for pn = 1000, pe = 499 extends the run
        // and 500 ends it.
        if (2.0 * pe < pn)
            guard.convergedRun += 1;
        else
            guard.convergedRun = 0;
    }
    if (guard.convergedRun >= 100 * rateFactor)
        BackUpTaps(filter, guard);
    // Comes after the backup, which withdraws the request, so a fresh copy is not shifted.
    if (guard.realignRequest == 1)
        RealignBackup(filter, guard);
    SelectOutput(error, near, cancelled, guard);
}

// A restore, unless the restores come so close together that only a full re-initialisation helps;
// true for a restore.
static bool ActOnTrigger(int32_t adaptCount, int32_t rateFactor, Safeguard& guard)
{
    // A mark above adaptCount dates from before the count restarted; measuring from 0 avoids a
    // negative gap.
    const int32_t mark = guard.safeguardMark > adaptCount ? 0 : guard.safeguardMark;
    if (adaptCount - mark < 20 * rateFactor)
        guard.closeTriggerCount += 1;
    else
        guard.closeTriggerCount = 0;
    if (guard.closeTriggerCount >= kCloseTriggerLimit) {
        guard.resetRequest = 1;
        guard.closeTriggerCount = 0;
        guard.safeguardMark = adaptCount;
        return false;
    }
    guard.safeguardMark = 0;  // the restore starts adaptCount again
    return true;
}

bool CheckDivergence(const LevelTrackers& lv, const AdaptationControl& control, int32_t rateFactor, Safeguard& guard)
{
    const double pn = lv.nearPower;
    const double pe = lv.errorPower;
    const int32_t rf = rateFactor;
    bool trigger = false;

    // Error grossly louder than a clearly audible microphone signal while adapting.
    if (control.adaptEnabled == 1 && pn > AtMost(2.0 * lv.nearNoiseFloor, kPower64dB) && pe > 30.0 * pn) {
        guard.divergeRunStrong += 1;
        // With rateFactor 1 the eleventh such call in a row triggers; one call that fails the
        // condition starts the run again.
        if (guard.divergeRunStrong > 10 * rf) {
            trigger = true;
            guard.divergeRunStrong = 0;
        }
    } else {
        guard.divergeRunStrong = 0;
    }

    // The weak watch needs neither adaptation nor an audible near end, only a much longer run.
    if (pe > 3.0 * pn) {
        guard.divergeRunWeak += 1;
        if (guard.divergeRunWeak > 300 * rf) {
            trigger = true;
            guard.divergeRunWeak = 0;
        }
    } else {
        guard.divergeRunWeak = 0;
    }

    // ActOnTrigger changes the guard, so it runs only for a trigger that counts. One at adaptCount
    // 480 or below is dropped, and its run has already been cleared.
    return trigger && control.adaptCount > 480 && ActOnTrigger(control.adaptCount, rateFactor, guard);
}

void RestoreFilter(CoreState& core, BlockScratch& scratch)
{
    AdaptiveFilter& filter = core.filter;
    memcpy(filter.taps, filter.backupTaps, sizeof filter.taps);
    TapsChanged(scratch);
    // Follows the copy, since the energy has to be that of the restored taps.
    UpdateFilterEnergy(filter, core.levelTrackers, scratch);
    core.mix.weight = 0.0f;
    // Holds off further triggers until the count passes 480 again.
    core.control.adaptCount = 0;
    core.control.adaptEnabled = 1;
    core.safeguard.errorBelowNear = 1;
    core.safeguard.convergedRun = 0;
    core.peak.doubleTalk = 0;
    core.peak.doubleTalkHold = 0;
    // Together with errorBelowNear = 1 this switches the output to the cancelled signal at once,
    // without a crossfade.
    core.safeguard.crossfadePos = 0;
    core.control.lowErrorRun = 0;
    core.control.midErrorRun = 0;
    filter.stepSize = 1.0f;
    filter.windowEnergy = 0.0f;
    UpdateFarWindowEnergy(core.blockCount, core.subBlockEnd, filter, core.levelTrackers, scratch);
}
