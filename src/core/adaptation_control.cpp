// When the filter may adapt, with which step, and the smoothed far-end window and tap energies.
#include "core/adaptation_control.h"
#include "core/block_scratch.h"
#include "core/core_state.h"
#include "dsp/block_stats.h"
#include "levels/power_ladder.h"

void ControlReset(AdaptationControl& control)
{
    control.adaptEnabled = 1;
    control.adaptCount = 0;
    control.stepHoldFactor = 1;
    control.lowErrorRun = 0;
    control.midErrorRun = 0;
    control.highErrorRun = 0;
}

// 16 filter outputs plus the 511 older samples that the taps reach.
constexpr int32_t kWindowLength = kSubBlockLength + kTaps - 1;

void UpdateFarWindowEnergy(int32_t blockCount, int32_t subBlockEnd, AdaptiveFilter& filter, LevelTrackers& lv,
                           BlockScratch& scratch)
{
    FarWindowSquares& carried = scratch.windowSquares;
    // Entry w is the last sample of the current sub-block, delayed by farDelay.
    const int32_t w = filter.farDelay + kBlockLength - subBlockEnd;
    const int16_t* history = FarHistory16(filter) + w;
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

    if (blockCount < 500) {
        lv.farEnergySmoothed = static_cast<float>(static_cast<double>(lv.farEnergySmoothed) * 0.99f +
                                                  static_cast<double>(filter.windowEnergy) * 0.01f);
    } else {
        const double a = lv.farEnergySmoothing;
        lv.farEnergySmoothed = static_cast<float>((1.0 - a) * lv.farEnergySmoothed + filter.windowEnergy * a);
    }
}

// The far end must stand ten times above its floor, and either above its long-term level or loud
// enough that its echo through the taps stands five times above the cancelled signal's floor.
static bool FarEndStrongEnough(const LevelTrackers& lv, const AdaptiveFilter& filter)
{
    // Levels per tap, 15 above the energy per tap, so that a silent far end never reaches the gate.
    const float longTermLevel = static_cast<float>(lv.farEnergySmoothed / 512.0 + 16.0 - 1.0);
    const double windowLevel = filter.windowEnergy / 512.0 + 16.0 - 1.0;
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

static void ChooseStepFromError(const LevelTrackers& lv, AdaptiveFilter& filter, AdaptationControl& control)
{
    const double nearFloor = lv.nearNoiseFloor > kPower4dB ? lv.nearNoiseFloor : kPower4dB;
    const double errorPower = lv.errorPower;
    if (nearFloor > errorPower) {
        control.lowErrorRun += 1;
        control.midErrorRun = 0;
        control.highErrorRun = 0;
        if (control.lowErrorRun > 10) {
            filter.stepSize = 0.125f;
            control.lowErrorRun = 0;
        }
    } else if (nearFloor > 0.3981 * errorPower) {
        control.lowErrorRun = 0;
        control.midErrorRun += 1;
        control.highErrorRun = 0;
        if (control.midErrorRun > 10) {
            filter.stepSize = 0.5f;
            control.midErrorRun = 0;
        }
    } else {
        control.lowErrorRun = 0;
        control.midErrorRun = 0;
        control.highErrorRun += 1;
        if (control.highErrorRun > 10 * control.stepHoldFactor) {
            filter.stepSize = 1.0f;
            control.highErrorRun = 0;
            control.stepHoldFactor = 1;
        }
    }
}

void UpdateAdaptation(int16_t peakDoubleTalk, int16_t farTag, const LevelTrackers& lv, AdaptiveFilter& filter,
                      AdaptationControl& control)
{
    const int16_t p = peakDoubleTalk;
    control.adaptEnabled = p == 1 ? 0 : 1;
    if (!FarEndStrongEnough(lv, filter))
        control.adaptEnabled = 0;
    if (farTag == 0)
        control.adaptEnabled = 0;
    if (control.adaptEnabled == 1 && control.adaptCount < INT32_MAX)
        control.adaptCount += 1;  // held at the top after weeks of adapting: it only feeds thresholds
    if (control.adaptCount <= 1600)
        return;

    if (control.adaptEnabled == 1) {
        ChooseStepFromError(lv, filter, control);
    } else {
        // Quarter step while adaptation is forbidden or near-end speech is seen; a mere far-end lull
        // keeps the step but breaks the runs.
        if (farTag == 0 || p == 1) {
            filter.stepSize = 0.25f;
            control.stepHoldFactor = p == 1 ? 2 : 1;
        }
        control.lowErrorRun = 0;
        control.midErrorRun = 0;
        control.highErrorRun = 0;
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
void UpdateFilterEnergy(const AdaptiveFilter& filter, LevelTrackers& lv, BlockScratch& scratch)
{
    if (!scratch.tapEnergyHeld) {
        scratch.tapEnergy = BlockEnergyFInterleaved(filter.taps, kTaps);
        scratch.tapEnergyHeld = true;
    }
    const double quick = scratch.tapEnergy;
    lv.filterEnergy =
        EnergyThrough(filter.taps, kTaps, quick, [&](double x) { return SmoothedFilterEnergy(lv.filterEnergy, x); });
}
