// When the filter may adapt, with which step, and the smoothed far-end window and tap energies.
#include "core/adaptation_control.h"
#include "core/block_scratch.h"
#include "core/core_state.h"
#include "dsp/block_stats.h"
#include "levels/power_ladder.h"

void ControlReset(CoreState& core)
{
    core.adaptEnabled = 1;
    core.adaptCount = 0;
    core.errorBelowNear = 1;
    core.convergedRun = 0;
    core.crossfadePos = 0;
    core.peakDoubleTalk = 0;
    core.peakDoubleTalkHold = 0;
    core.stepHoldFactor = 1;
    core.peakThresholdFactor = 0.25f;
    core.thresholdMatured = 0;
    core.thresholdCycle = 0;
    core.divergeRunStrong = 0;
    core.divergeRunWeak = 0;
    core.resetRequest = 0;
    core.lowErrorRun = 0;
    core.midErrorRun = 0;
    core.highErrorRun = 0;
    core.realignRequest = 0;
    core.backupDelay = 0;
    core.closeTriggerCount = 0;
    core.safeguardMark = 0;
}

// 16 filter outputs plus the 511 older samples that the taps reach.
constexpr int32_t kWindowLength = kSubBlockLength + kTaps - 1;

void UpdateFarWindowEnergy(CoreState& core, BlockScratch& scratch)
{
    FarWindowSquares& carried = scratch.windowSquares;
    AdaptiveFilter& filter = core.filter;
    LevelTrackers& lv = core.levelTrackers;
    // Entry w is the last sample of the current sub-block, delayed by farDelay.
    const int32_t w = filter.farDelay + kBlockLength - core.subBlockEnd;
    const int16_t* history = filter.farHistory16 + w;
    // The sum of squares is an exact integer (at most 527 x 2^30), so adding the 16 samples that enter
    // and taking away the 16 that leave gives the same value as summing the window again.
    if (carried.start == w + kSubBlockLength) {
        carried.squares += static_cast<int64_t>(BlockEnergy16(history, kSubBlockLength)) -
                           static_cast<int64_t>(BlockEnergy16(history + kWindowLength, kSubBlockLength));
    } else {
        carried.squares = static_cast<int64_t>(BlockEnergy16(history, kWindowLength));
    }
    carried.start = w;
    filter.windowEnergy = static_cast<float>(static_cast<double>(carried.squares));

    if (core.blockCount < 500) {
        lv.farEnergySmoothed = static_cast<float>(static_cast<double>(lv.farEnergySmoothed) * 0.99f +
                                                  static_cast<double>(filter.windowEnergy) * 0.01f);
    } else {
        const double a = lv.farEnergySmoothing;
        lv.farEnergySmoothed = static_cast<float>((1.0 - a) * lv.farEnergySmoothed + filter.windowEnergy * a);
    }
}

// The far end must stand ten times above its floor, and either above its long-term level or loud
// enough that its echo through the taps stands five times above the cancelled signal's floor.
static bool FarEndStrongEnough(const CoreState& core)
{
    const LevelTrackers& lv = core.levelTrackers;
    // Levels per tap, 15 above the energy per tap, so that a silent far end never reaches the gate.
    const float longTermLevel = static_cast<float>(lv.farEnergySmoothed / 512.0 + 16.0 - 1.0);
    const double windowLevel = core.filter.windowEnergy / 512.0 + 16.0 - 1.0;
    // The level whose echo through the taps stands five times above the cancelled signal's floor.
    const double cancelledFloor = lv.cancelledNoiseFloor < kPower44dB ? lv.cancelledNoiseFloor : kPower44dB;
    const double tapEnergy = lv.filterEnergy > 0.001 ? lv.filterEnergy : 0.001;
    const double audibleEchoLevel = 5.0 * cancelledFloor / tapEnergy;
    const double tenFarFloors = 10.0 * lv.farNoiseFloor;
    const float farFloorGate =
        static_cast<float>(tenFarFloors > kPower34dBf ? tenFarFloors : static_cast<double>(kPower34dBf));
    const double levelGate = longTermLevel < audibleEchoLevel ? longTermLevel : audibleEchoLevel;
    const double gate = levelGate > farFloorGate ? levelGate : farFloorGate;
    return !(windowLevel < gate);  // equality adapts
}

static void ChooseStepFromError(CoreState& core)
{
    const LevelTrackers& lv = core.levelTrackers;
    const double nearFloor = lv.nearNoiseFloor > kPower4dB ? lv.nearNoiseFloor : kPower4dB;
    const double errorPower = lv.errorPower;
    if (nearFloor > errorPower) {
        core.lowErrorRun += 1;
        core.midErrorRun = 0;
        core.highErrorRun = 0;
        if (core.lowErrorRun > 10) {
            core.filter.stepSize = 0.125f;
            core.lowErrorRun = 0;
        }
    } else if (nearFloor > 0.3981 * errorPower) {
        core.lowErrorRun = 0;
        core.midErrorRun += 1;
        core.highErrorRun = 0;
        if (core.midErrorRun > 10) {
            core.filter.stepSize = 0.5f;
            core.midErrorRun = 0;
        }
    } else {
        core.lowErrorRun = 0;
        core.midErrorRun = 0;
        core.highErrorRun += 1;
        if (core.highErrorRun > 10 * core.stepHoldFactor) {
            core.filter.stepSize = 1.0f;
            core.highErrorRun = 0;
            core.stepHoldFactor = 1;
        }
    }
}

void UpdateAdaptation(CoreState& core, int16_t farTag)
{
    const int16_t p = core.peakDoubleTalk;
    core.adaptEnabled = p == 1 ? 0 : 1;
    if (!FarEndStrongEnough(core))
        core.adaptEnabled = 0;
    if (farTag == 0)
        core.adaptEnabled = 0;
    if (core.adaptEnabled == 1 && core.adaptCount < INT32_MAX)
        core.adaptCount += 1;  // held at the top after weeks of adapting: it only feeds thresholds
    if (core.adaptCount <= 1600)
        return;

    if (core.adaptEnabled == 1) {
        ChooseStepFromError(core);
    } else {
        // Quarter step while adaptation is forbidden or near-end speech is seen; a mere far-end lull
        // keeps the step but breaks the runs.
        if (farTag == 0 || p == 1) {
            core.filter.stepSize = 0.25f;
            core.stepHoldFactor = p == 1 ? 2 : 1;
        }
        core.lowErrorRun = 0;
        core.midErrorRun = 0;
        core.highErrorRun = 0;
    }
}

// The smoothed tap energy from the taps' energy x.
static float SmoothedFilterEnergy(float previous, double x)
{
    if (x >= 30.0)
        x = 30.0;
    else if (x <= 0.001f)
        x = 0.001f;
    return static_cast<float>(static_cast<double>(previous) * 0.999f + x * 0.001f);
}

// The smoothed energy is a float and never falls as x grows (clamp, product, sum and rounding are
// each monotonic), so the interleaved sum usually settles it (EnergyThrough).
void UpdateFilterEnergy(CoreState& core, BlockScratch& scratch)
{
    if (!scratch.tapEnergyHeld) {
        scratch.tapEnergy = BlockEnergyFInterleaved(core.filter.taps, kTaps);
        scratch.tapEnergyHeld = true;
    }
    const double quick = scratch.tapEnergy;
    LevelTrackers& lv = core.levelTrackers;
    lv.filterEnergy = EnergyThrough(core.filter.taps, kTaps, quick,
                                    [&](double x) { return SmoothedFilterEnergy(lv.filterEnergy, x); });
}
