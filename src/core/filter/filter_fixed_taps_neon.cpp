// A sub-block of the filter whose taps stay fixed, with NEON: the sixteen estimates over the widened
// taps and the history widened once for the sub-block, two samples side by side so that each load of
// the taps feeds both.
#if !defined(__ARM_NEON) || !defined(__aarch64__)
#error "filter_fixed_taps_neon.cpp is built for AArch64 with NEON"
#endif
#include "core/filter/filter_forms.h"
#include "core/filter/filter_lanes_neon.h"
#include "core/filter/filter_sample.h"

namespace {

// Widens the taps into wide and returns their BlockEnergyFInterleaved, taken on the way.
double WidenTaps(const float* taps, double* wide)
{
    float64x2_t energy[4] = {vdupq_n_f64(0.0), vdupq_n_f64(0.0), vdupq_n_f64(0.0), vdupq_n_f64(0.0)};
    for (int32_t j = 0; j < kTapCount; j += 8) {
        float64x2_t wd[4];
        WidenEight(taps + j, wd);
        StoreEight(wide + j, wd);
        AddSquares(energy, wd);
    }
    return LaneTree(energy);
}

}  // namespace

double FixedTapSubBlockNeon(const int16_t* near, const double* window, const float* taps, double* wide,
                            const double* carriedEnergy, float* echoEstimate, float* error)
{
    const double energy = carriedEnergy ? *carriedEnergy : WidenTaps(taps, wide);  // of the taps as they stay
    for (int32_t i = 0; i < kSamples; i += 2) {
        const double* xa = window + (kSamples - 1 - i);
        const double* xb = xa - 1;
        NeonLanes a = ZeroLanes(), b = ZeroLanes();
        for (int32_t j = 0; j < kTapCount; j += 8) {
            float64x2_t wd[4], xad[4], xbd[4];
            LoadEight(wide + j, wd);
            LoadEight(xa + j, xad);
            LoadEight(xb + j, xbd);
            GroupStep(a, xad, wd);
            GroupStep(b, xbd, wd);
        }
        FilterSampleStep(SumLanes(a), near[i], 0.0f, echoEstimate[i], error[i]);
        FilterSampleStep(SumLanes(b), near[i + 1], 0.0f, echoEstimate[i + 1], error[i + 1]);
    }
    return energy;
}
