// A sub-block of the filter that adapts, with NEON: sample by sample, each update made with one sample
// in the same pass over the taps as the estimate of the next, on the history widened once for the
// sub-block and a widened copy of the taps, so that each update costs one narrowing and one widening;
// the float taps are written back with the last update.
#if !defined(__ARM_NEON) || !defined(__aarch64__)
#error "filter_adapting_neon.cpp is built for AArch64 with NEON"
#endif
#include "core/filter/filter_forms.h"
#include "core/filter/filter_lanes_neon.h"
#include "core/filter/filter_sample.h"

namespace {

// The estimate over the widened taps, filling them first from the float taps unless they hold them.
double FirstEstimate(const double* x, const float* taps, double* wide, bool wideHoldsTaps)
{
    NeonLanes d = ZeroLanes();
    for (int32_t j = 0; j < kTapCount; j += 8) {
        float64x2_t xd[4], wd[4];
        LoadEight(x + j, xd);
        if (wideHoldsTaps) {
            LoadEight(wide + j, wd);
        } else {
            WidenEight(taps + j, wd);
            StoreEight(wide + j, wd);
        }
        GroupStep(d, xd, wd);
    }
    return SumLanes(d);
}

// The update with gain g and history x of the widened taps, and the estimate with history xNext over
// the taps it leaves.
double UpdateThenEstimate(float64x2_t g, const double* x, double* wide, const double* xNext)
{
    NeonLanes d = ZeroLanes();
    // Two groups a turn, in group order, each array walked by its own pointer, which its loads and
    // stores step themselves: the loop's own instructions are then two per sixteen taps. The empty asm
    // hides that xNext is x - 1, which would otherwise have the compiler address both from one register.
    asm("" : "+r"(xNext));
    for (const double* end = x + kTapCount; x != end; x += 16, xNext += 16, wide += 16) {
        for (int32_t h = 0; h < 16; h += 8) {
            float64x2_t xd[4], wd[4], updated[4], next[4];
            float32x4_t narrow[2];
            LoadEight(x + h, xd);
            LoadEight(wide + h, wd);
            UpdateEight(g, xd, wd, narrow, updated);
            StoreEight(wide + h, updated);
            LoadEight(xNext + h, next);
            GroupStep(d, next, updated);
        }
    }
    return SumLanes(d);
}

// The last update of a sub-block, from the widened copy back into the float taps; returns their
// BlockEnergyFInterleaved, taken on the way. With keepWide the widened copy follows the taps.
double LastUpdate(float64x2_t g, const double* x, double* wide, float* taps, bool keepWide)
{
    float64x2_t energy[4] = {vdupq_n_f64(0.0), vdupq_n_f64(0.0), vdupq_n_f64(0.0), vdupq_n_f64(0.0)};
    for (int32_t j = 0; j < kTapCount; j += 8) {
        float64x2_t xd[4], wd[4], updated[4];
        float32x4_t narrow[2];
        LoadEight(x + j, xd);
        LoadEight(wide + j, wd);
        UpdateEight(g, xd, wd, narrow, updated);
        vst1q_f32(taps + j, narrow[0]);
        vst1q_f32(taps + j + 4, narrow[1]);
        if (keepWide)
            StoreEight(wide + j, updated);
        AddSquares(energy, updated);
    }
    return LaneTree(energy);
}

}  // namespace

double AdaptingSubBlockNeon(const int16_t* near, const double* window, const float* x0, float* taps, double* wide,
                            bool wideHoldsTaps, bool keepWide, float normalisedStep, float* echoEstimate, float* error)
{
    (void)x0;  // the widened window holds the history
    auto history = [&](int32_t i) { return window + (kSamples - 1 - i); };
    double y = FirstEstimate(history(0), taps, wide, wideHoldsTaps);
    for (int32_t i = 0; i + 1 < kSamples; ++i) {
        const float g = FilterSampleStep(y, near[i], normalisedStep, echoEstimate[i], error[i]);
        y = UpdateThenEstimate(vdupq_n_f64(g), history(i), wide, history(i + 1));
    }
    const int32_t last = kSamples - 1;
    const float g = FilterSampleStep(y, near[last], normalisedStep, echoEstimate[last], error[last]);
    return LastUpdate(vdupq_n_f64(g), history(last), wide, taps, keepWide);
}
