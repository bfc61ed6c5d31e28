#include "output/output_stage.h"
#include "core/core_state.h"

// An echo estimate this loud (about 5104 RMS) keeps the fast fade on a talk-state change.
static constexpr double kLoudEchoPower = 26054000.0;
static constexpr float kFastScale = 32.0f;
static constexpr float kSlowScale = 1600.0f;

// Chooses the fade scale for sub-block state s; false when the scale stays as it is.
static bool ChooseScale(CoreState& core, int16_t s, float& newScale)
{
    if (s != core.prevTalkState) {
        core.talkStateRun = 0;
        if ((s == NearOnset || s == NearSpeech) && core.prevTalkState == NoNearSpeech)
            newScale = kFastScale;
        else
            newScale = core.levelTrackers.echoEstimatePower >= kLoudEchoPower ? kFastScale : kSlowScale;
        return true;
    }
    // A long stay in one state forces the fast scale; the run is not reset, so this repeats.
    if (core.talkStateRun >= 500 * core.rateFactor) {
        newScale = kFastScale;
        return true;
    }
    return false;
}

static int16_t SaturateToSample(double y)
{
    if (y > 32767.0)
        y = 32767.0;
    else if (y < -32768.0)
        y = -32768.0;
    return static_cast<int16_t>(y);  // truncation toward zero
}

void MixOutputBlock(CoreState& core)
{
    const TalkStateParams& ts = core.talkStateParams;
    float w = core.noiseMixWeight;

    for (int32_t k = 0; k < kSubBlocksPerBlock; ++k) {
        const int16_t s = ts.talkStateBySubBlock[k];
        if (core.talkStateRun < INT32_MAX)  // held at the top rather than wrapping after weeks in one state
            core.talkStateRun += 1;

        float newScale;
        if (ChooseScale(core, s, newScale)) {
            // Keep the mix proportion across the change of scale.
            w = static_cast<float>(static_cast<double>(w) * newScale / core.prevNoiseMixScale);
            core.noiseMixScale = newScale;
        }

        const double T = core.noiseMixScale;
        const double limit = s == NearHangover ? T - 0.5 * T : T - 0.015f * T;
        core.prevTalkState = s;
        core.prevNoiseMixScale = core.noiseMixScale;
        const double g = 1.0 / T;

        // The weight's steps, w + 1 capped at the limit or w - 1 floored at 0 in double and then rounded,
        // run in float: w +- 1 is exact in double, so rounding it is the float sum, and rounding never
        // reverses an order, so the smaller of two rounded values is the rounded smaller one. That takes
        // the widening and narrowing off the sample-to-sample chain.
        const bool suppress = ts.suppressBySubBlock[k] != 0;
        const float cap = static_cast<float>(limit);
        for (int32_t n = k * kSubBlockLength; n < (k + 1) * kSubBlockLength; ++n) {
            if (suppress) {
                const float raised = w + 1.0f;
                w = raised < cap ? raised : cap;
            } else {
                const float lowered = w - 1.0f;
                w = lowered > 0.0f ? lowered : 0.0f;
            }
            const double y = g * ((T - w) * core.cancelledBlock[n] + static_cast<double>(w) * core.comfortNoiseBlock[n]);
            core.blockOutput[n] = SaturateToSample(y);
        }
    }
    core.noiseMixWeight = w;
}
