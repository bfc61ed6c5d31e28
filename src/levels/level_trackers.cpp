// Smoothed powers of the canceller's signals, minimum-statistics noise floors of the far-end, near-end
// and cancelled signals, and the far-end power history read at the echo delay.
#include "levels/level_trackers.h"

#include <string.h>

#include "dsp/block_stats.h"
#include "levels/power_ladder.h"

static constexpr int16_t kWindowLength = 200;
static constexpr int32_t kSubBlock = 16;

int32_t LevelTrackersInit(int32_t rateFactor, LevelTrackers& lv)
{
    const float initialPower = kPower34dBf;
    const float initialFloor = kPower54dBf;
    lv.farPower = initialPower;
    lv.nearPower = initialPower;
    lv.errorPower = initialPower;
    lv.cancelledPower = initialPower;
    lv.echoEstimatePower = initialPower;
    lv.farEnergySmoothed = initialPower;
    lv.farEnergySmoothing = static_cast<float>(0.00024f / rateFactor);
    Fill32(lv.farPowerHistory, FloatBits(initialPower), kWindowLength);
    lv.farPeakLevel = initialPower;
    lv.filterEnergy = 0.01f;
    lv.powerSmoothing = static_cast<float>(0.2f / rateFactor);
    lv.farNoiseFloor = initialPower;
    lv.farFloorSmoothing = static_cast<float>(0.0001f / rateFactor);
    Fill32(lv.farMinWindow, FloatBits(initialPower), kWindowLength);
    lv.farMinIndex = 0;
    lv.cancelledNoiseFloor = initialFloor;
    lv.cancelledFloorSmoothing = static_cast<float>(0.0001f / rateFactor);
    Fill32(lv.cancelledMinWindow, FloatBits(initialFloor), kWindowLength);
    lv.cancelledMinIndex = 0;
    lv.nearNoiseFloor = initialFloor;
    lv.nearFloorSmoothing = static_cast<float>(0.0001f / rateFactor);
    Fill32(lv.nearMinWindow, FloatBits(initialFloor), kWindowLength);
    lv.nearMinIndex = 0;
    return 0;
}

// P = a*E*0.0625 + (1 - a)*P: the sub-block's mean square blended into the running power.
static float SmoothPower(float power, double energy, float alpha)
{
    return static_cast<float>(static_cast<double>(alpha) * energy * 0.0625 + (1.0 - alpha) * power);
}

// The same for a float sub-block: the smoothing never falls as the energy grows, so the interleaved
// sum usually settles it (EnergyThrough).
static float SmoothedBlockPower(float power, const float* x, float alpha)
{
    return EnergyThrough(x, kSubBlock, [&](double energy) { return SmoothPower(power, energy, alpha); });
}

// A new entry every 4 blocks (at sub-block 0), otherwise the current entry keeps the smallest power.
// Returns whether it started a new entry.
static bool WindowStep(float* window, int16_t& index, float power, int32_t blockCount, int32_t subBlockIndex)
{
    if (blockCount % 4 == 0 && subBlockIndex == 0) {
        index = static_cast<int16_t>((index + 1) % kWindowLength);
        window[index] = power;
        return true;
    }
    if (power < window[index])
        window[index] = power;
    return false;
}

// BlockMinF of a window after a step with power (stepped) or none, from its smallest entry before
// (known, 0 when not known). Without a new entry a step only lowers one entry to the power, so the
// smallest entry becomes the smaller of the two, which needs no scan. A zero is always scanned for,
// since the order of the scan decides its sign.
static double WindowMinimum(const float* window, double& known, bool stepped, bool newEntry, float power)
{
    if (newEntry)
        known = 0.0;
    else if (stepped && power < known)
        known = power;
    if (known == 0.0)
        known = BlockMinF(window, kWindowLength);
    return known;
}

// Fast pull (0.01 / rateFactor) during the first 2 s, the floor's own slow factor afterwards.
static float UpdateFloor(float floor, double target, float slowSmoothing, int32_t blockCount, int32_t rateFactor)
{
    const double beta = blockCount < 200 * rateFactor ? 0.01f / rateFactor : slowSmoothing;
    return static_cast<float>((1.0 - beta) * floor + beta * target * 1.6f);
}

void UpdateInputLevels(const int16_t* farSubBlock, const int16_t* nearSubBlock, int32_t subBlockIndex,
                       int32_t blockCount, int16_t farTag, int32_t rateFactor, LevelTrackers& lv,
                       WindowMinima& known)
{
    lv.farPower = SmoothPower(lv.farPower, BlockEnergy16(farSubBlock, kSubBlock), lv.powerSmoothing);
    lv.nearPower = SmoothPower(lv.nearPower, BlockEnergy16(nearSubBlock, kSubBlock), lv.powerSmoothing);

    if (farTag == 1) {
        memmove(lv.farPowerHistory + 1, lv.farPowerHistory, sizeof(float) * (kWindowLength - 1));
        lv.farPowerHistory[0] = lv.farPower;
    }

    // Both start-up targets are the double kPower34dB; after the start-up the far target is rounded to
    // float, the near target stays double.
    double farTarget = kPower34dB;
    double nearTarget = kPower34dB;
    if (blockCount >= 5 * rateFactor) {
        const bool farStep = lv.farPower > kPower14dB && lv.farPower < kPower64dB && farTag == 1;
        const bool farNew = farStep && WindowStep(lv.farMinWindow, lv.farMinIndex, lv.farPower, blockCount, subBlockIndex);
        farTarget = static_cast<float>(1.26f * WindowMinimum(lv.farMinWindow, known.far, farStep, farNew, lv.farPower));

        const bool nearStep = lv.nearPower > kPower4dB && lv.nearPower < kPower64dB;
        const bool nearNew =
            nearStep && WindowStep(lv.nearMinWindow, lv.nearMinIndex, lv.nearPower, blockCount, subBlockIndex);
        nearTarget = 1.26f * WindowMinimum(lv.nearMinWindow, known.near, nearStep, nearNew, lv.nearPower);
    }

    lv.farNoiseFloor = UpdateFloor(lv.farNoiseFloor, farTarget, lv.farFloorSmoothing, blockCount, rateFactor);
    lv.nearNoiseFloor = UpdateFloor(lv.nearNoiseFloor, nearTarget, lv.nearFloorSmoothing, blockCount, rateFactor);
}

void UpdateErrorLevels(const float* error, const float* echoEstimate, LevelTrackers& lv)
{
    lv.errorPower = SmoothedBlockPower(lv.errorPower, error, lv.powerSmoothing);
    lv.echoEstimatePower = SmoothedBlockPower(lv.echoEstimatePower, echoEstimate, lv.powerSmoothing);
}

void UpdateCancelledLevel(const float* cancelled, int32_t subBlockIndex, int32_t blockCount,
                          int16_t peakDoubleTalk, int32_t rateFactor, LevelTrackers& lv, WindowMinima& known)
{
    lv.cancelledPower = SmoothedBlockPower(lv.cancelledPower, cancelled, lv.powerSmoothing);

    // The cancelled start-up is five blocks at either rate.
    double target = kPower54dB;
    if (blockCount >= 5) {
        // Once settled, double talk must not lift the floor toward near-end speech.
        const bool step = peakDoubleTalk == 0 || blockCount < 400 * rateFactor;
        const bool newEntry = step && WindowStep(lv.cancelledMinWindow, lv.cancelledMinIndex, lv.cancelledPower,
                                                 blockCount, subBlockIndex);
        target = 1.26f * WindowMinimum(lv.cancelledMinWindow, known.cancelled, step, newEntry, lv.cancelledPower);
    }

    lv.cancelledNoiseFloor =
        UpdateFloor(lv.cancelledNoiseFloor, target, lv.cancelledFloorSmoothing, blockCount, rateFactor);
}
