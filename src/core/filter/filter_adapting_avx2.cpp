// A sub-block of the filter that adapts, with AVX2 and FMA: sample by sample, each update made with one
// sample in the same pass over the taps as the estimate of the next. The sub-block works on a widened
// copy of the taps, so that each update costs one narrowing and one widening, and writes the float taps
// back with its last update.
#if !defined(__AVX2__) || !defined(__FMA__)
#error "filter_adapting_avx2.cpp is built with -mavx2 -mfma"
#endif
#include "core/filter/filter_forms.h"
#include "core/filter/filter_lanes_x86.h"
#include "core/filter/filter_sample.h"

double AdaptingSubBlockAvx2(const int16_t* near, const double* window, const float* x0, float* taps, double* wide,
                            bool wideHoldsTaps, bool keepWide, float normalisedStep, float* echoEstimate, float* error)
{
    auto history = [&](int32_t i) { return WideHistory{window + (kSamples - 1 - i), x0 - i}; };
    double y = wideHoldsTaps ? Dot<Pass::DotWide>(0.0f, kTapCount, history(0), taps, wide, history(0))
                             : Dot<Pass::DotFillWide>(0.0f, kTapCount, history(0), taps, wide, history(0));
    for (int32_t i = 0; i + 1 < kSamples; ++i) {
        const float g = FilterSampleStep(y, near[i], normalisedStep, echoEstimate[i], error[i]);
        y = Dot<Pass::UpdateWide>(g, kTapCount, history(i), taps, wide, history(i + 1));
    }
    const int32_t last = kSamples - 1;
    const float g = FilterSampleStep(y, near[last], normalisedStep, echoEstimate[last], error[last]);
    const __m256d gd = _mm256_set1_pd(g);
    return keepWide ? LastUpdateFromWide<true>(gd, history(last), wide, taps)
                    : LastUpdateFromWide<false>(gd, history(last), wide, taps);
}
