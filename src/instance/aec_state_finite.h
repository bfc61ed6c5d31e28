// Finiteness of every float an instance keeps, for the project's own tests and tools (static library
// only, like aec_state_view.h). A non-finite value in the state would sooner or later reach the output.
#pragma once
#include <cmath>
#include <cstddef>

#include "instance/aec_state_view.h"

namespace aec_state_detail {

// Taking the array by reference keeps its length in the type, so the loop covers every element and
// no caller passes a count. Only one-dimensional float arrays match; an array of rows would fail
// to compile rather than be checked in part.
template <size_t N>
inline bool Finite(const float (&values)[N])
{
    for (float v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}
// The scalar overload lets one macro serve single values and arrays alike. std::isfinite is false
// for NaN and both infinities, but a build with finite-math-only optimisation may fold it to true,
// which would make the whole check pass blindly.
inline bool Finite(float v) { return std::isfinite(v); }

}  // namespace aec_state_detail

// The name of the first field that holds a NaN or an infinity, or nullptr when all are finite.
inline const char* FirstNonFiniteField(const AECLIB* instance)
{
    using aec_state_detail::Finite;
    // These are references into the live instance, not copies, so no other thread may be
    // processing on it meanwhile. Before the first Init the constructor's zero fill makes every
    // field 0, and the result is nullptr.
    const FrontEndState& fe = ViewFrontEnd(instance);
    const CoreState& c = ViewCore(instance);
    const LevelTrackers& lv = c.levelTrackers;
    const AdaptiveFilter& f = c.filter;
    const TalkStateParams& ts = c.talkStateParams;
    const ComfortNoiseState& cn = c.comfortNoise;
// The return leaves FirstNonFiniteField itself, at the first bad field. #field turns the argument
// into a string literal as written, so the caller gets a name with the local alias, such as
// "lv.farPower", that stays valid and needs no freeing.
#define AEC_CHECK_FINITE(field) \
    if (!Finite(field))         \
        return #field;
    // The list order decides which name is reported, not the order in which fields went bad: with
    // fe.residualDelay and f.taps both NaN, the answer is "fe.residualDelay". A float field added
    // to these structures is checked only once it has a line here.
    AEC_CHECK_FINITE(fe.startupSmoothing)
    AEC_CHECK_FINITE(fe.startupDelay)
    AEC_CHECK_FINITE(fe.residualDelay)
    AEC_CHECK_FINITE(fe.residualSmoothing)
    AEC_CHECK_FINITE(c.echoEstimate)
    AEC_CHECK_FINITE(c.errorBlock)
    AEC_CHECK_FINITE(c.cancelledBlock)
    AEC_CHECK_FINITE(c.comfortNoiseBlock)
    AEC_CHECK_FINITE(c.noiseAnalysisBuffer)
    AEC_CHECK_FINITE(c.mix.weight)
    AEC_CHECK_FINITE(c.mix.scale)
    AEC_CHECK_FINITE(c.mix.prevScale)
    AEC_CHECK_FINITE(c.peak.thresholdFactor)
    AEC_CHECK_FINITE(lv.farPower)
    AEC_CHECK_FINITE(lv.nearPower)
    AEC_CHECK_FINITE(lv.errorPower)
    AEC_CHECK_FINITE(lv.cancelledPower)
    AEC_CHECK_FINITE(lv.echoEstimatePower)
    AEC_CHECK_FINITE(lv.farEnergySmoothed)
    AEC_CHECK_FINITE(lv.farEnergySmoothing)
    AEC_CHECK_FINITE(lv.farPowerHistory)
    AEC_CHECK_FINITE(lv.farPeakLevel)
    AEC_CHECK_FINITE(lv.filterEnergy)
    AEC_CHECK_FINITE(lv.powerSmoothing)
    AEC_CHECK_FINITE(lv.farNoiseFloor)
    AEC_CHECK_FINITE(lv.farFloorSmoothing)
    AEC_CHECK_FINITE(lv.farMinWindow)
    AEC_CHECK_FINITE(lv.cancelledNoiseFloor)
    AEC_CHECK_FINITE(lv.cancelledFloorSmoothing)
    AEC_CHECK_FINITE(lv.cancelledMinWindow)
    AEC_CHECK_FINITE(lv.nearNoiseFloor)
    AEC_CHECK_FINITE(lv.nearFloorSmoothing)
    AEC_CHECK_FINITE(lv.nearMinWindow)
    AEC_CHECK_FINITE(f.taps)
    AEC_CHECK_FINITE(f.backupTaps)
    AEC_CHECK_FINITE(f.farHistoryFStore)
    AEC_CHECK_FINITE(f.normalisedStep)
    AEC_CHECK_FINITE(f.windowEnergy)
    AEC_CHECK_FINITE(f.stepSize)
    AEC_CHECK_FINITE(f.stepRegularisation)
    AEC_CHECK_FINITE(ts.onsetFactor)
    AEC_CHECK_FINITE(ts.confirmFactor)
    AEC_CHECK_FINITE(ts.speechFactor)
    AEC_CHECK_FINITE(ts.hangoverFactor)
    AEC_CHECK_FINITE(ts.floorFactor)
    AEC_CHECK_FINITE(ts.echoLevelLong)
    AEC_CHECK_FINITE(ts.nearLevelLong)
    AEC_CHECK_FINITE(cn.jitterState)
    AEC_CHECK_FINITE(cn.jitterSmoothing)
    AEC_CHECK_FINITE(cn.synthMemory)
    AEC_CHECK_FINITE(cn.noiseLevel)
    AEC_CHECK_FINITE(cn.levelSum)
    AEC_CHECK_FINITE(cn.predictor)
    AEC_CHECK_FINITE(cn.reflectionModel)
    AEC_CHECK_FINITE(cn.modelSmoothing)
    AEC_CHECK_FINITE(cn.levelSmoothing)
#undef AEC_CHECK_FINITE
    return nullptr;
}
