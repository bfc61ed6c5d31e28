// A sub-block of the filter whose taps stay fixed, with AVX2 and FMA: the sixteen estimates run side
// by side, since none waits for an update.
#if !defined(__AVX2__) || !defined(__FMA__)
#error "filter_fixed_taps_avx2.cpp is built with -mavx2 -mfma"
#endif
#include "core/filter/filter_forms.h"
#include "core/filter/filter_lanes_x86.h"

namespace {

// All estimates of a sub-block whose taps stay fixed. No sample waits for another's sum, so four
// samples' lanes 0..6 run side by side: sample i reads window entries 15 - i onward; a pass takes the
// samples s, s + 4, s + 8 and s + 12, whose histories are four entries apart, so each history load
// feeds two of them. Lane 7 of all sixteen runs the reference way, four samples to a register (the
// product is exact, so the multiply-add is the widened sum), one step per four groups: with sixteen
// samples side by side its chain of widen, add and narrow hides behind the other lanes' work.
inline void FixedTapEstimates(const double* window, const double* wide, double* y)
{
    constexpr int32_t kGroups = kTapCount / 8;
    constexpr int32_t kStepsPerPass = kGroups / 4;
    alignas(64) double lanes[kSamples][8];
    // Element e of chain c holds sample 15 - 4c - e, whose lane-7 term at tap j7 is window[j7 + 4c + e].
    __m256d chain0 = _mm256_setzero_pd(), chain1 = chain0, chain2 = chain0, chain3 = chain0;
    for (int32_t pass = 0; pass < 4; ++pass) {
        // Sample pass + 4m reads the quads at base + j - 4m and base + j - 4m + 4 in the group at tap j.
        const double* base = window + (kSamples - 1 - pass);
        __m256d lo0 = _mm256_setzero_pd(), lo1 = lo0, lo2 = lo0, lo3 = lo0;
        __m256d hi0 = lo0, hi1 = lo0, hi2 = lo0, hi3 = lo0;
        for (int32_t step = 0; step < kStepsPerPass; ++step) {
            for (int32_t u = 0; u < 4; ++u) {
                const int32_t j = 8 * (4 * step + u);
                const __m256d w03 = _mm256_loadu_pd(wide + j);
                const __m256d w47 = _mm256_loadu_pd(wide + j + 4);
                const __m256d q0 = _mm256_loadu_pd(base + j);
                const __m256d qm1 = _mm256_loadu_pd(base + j - 4);
                lo0 = _mm256_fmadd_pd(q0, w03, lo0);
                hi0 = _mm256_fmadd_pd(_mm256_loadu_pd(base + j + 4), w47, hi0);
                lo1 = _mm256_fmadd_pd(qm1, w03, lo1);
                hi1 = _mm256_fmadd_pd(q0, w47, hi1);
                const __m256d qm2 = _mm256_loadu_pd(base + j - 8);
                lo2 = _mm256_fmadd_pd(qm2, w03, lo2);
                hi2 = _mm256_fmadd_pd(qm1, w47, hi2);
                lo3 = _mm256_fmadd_pd(_mm256_loadu_pd(base + j - 12), w03, lo3);
                hi3 = _mm256_fmadd_pd(qm2, w47, hi3);
            }
            const int32_t j7 = 8 * (kStepsPerPass * pass + step) + 7;
            const __m256d w7 = _mm256_broadcast_sd(wide + j7);
            chain0 = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_fmadd_pd(_mm256_loadu_pd(window + j7), w7, chain0)));
            chain1 = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_fmadd_pd(_mm256_loadu_pd(window + j7 + 4), w7, chain1)));
            chain2 = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_fmadd_pd(_mm256_loadu_pd(window + j7 + 8), w7, chain2)));
            chain3 = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_fmadd_pd(_mm256_loadu_pd(window + j7 + 12), w7, chain3)));
        }
        const __m256d lo[4] = {lo0, lo1, lo2, lo3}, hi[4] = {hi0, hi1, hi2, hi3};
        for (int32_t m = 0; m < 4; ++m) {
            _mm256_storeu_pd(lanes[pass + 4 * m], lo[m]);
            _mm256_storeu_pd(lanes[pass + 4 * m] + 4, hi[m]);
        }
    }
    double lane7[kSamples];
    const __m256d chains[4] = {chain0, chain1, chain2, chain3};
    for (int32_t c = 0; c < 4; ++c) {
        double q[4];
        _mm256_storeu_pd(q, chains[c]);
        for (int32_t e = 0; e < 4; ++e)
            lane7[15 - 4 * c - e] = q[e];
    }
    for (int32_t i = 0; i < kSamples; ++i) {
        y[i] = SumLanesFromSeven(lane7[i], lanes[i]);
    }
}

// FilterSampleStep's outputs for all sixteen estimates of a sub-block that does not adapt, four to a
// register: the same limit (the limits are the first operands of max and min, so that a value that
// is not a number passes as it does there), the same difference and roundings.
inline void FixedTapSamples(const double* y, const int16_t* near, float* echoEstimate, float* error)
{
    const __m256d top = _mm256_set1_pd(32767.0), bottom = _mm256_set1_pd(-32768.0);
    for (int32_t i = 0; i < kSamples; i += 4) {
        const __m256d limited = _mm256_min_pd(top, _mm256_max_pd(bottom, _mm256_loadu_pd(y + i)));
        const __m128i near4 = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(near + i)));
        _mm_storeu_ps(echoEstimate + i, _mm256_cvtpd_ps(limited));
        _mm_storeu_ps(error + i, _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_cvtepi32_pd(near4), limited)));
    }
}

}  // namespace

double FixedTapSubBlockAvx2(const int16_t* near, const double* window, const float* taps, double* wide,
                            const double* carriedEnergy, float* echoEstimate, float* error)
{
    const double energy = carriedEnergy ? *carriedEnergy : WidenTaps(taps, wide);  // of the taps as they stay
    double y[kSamples];
    FixedTapEstimates(window, wide, y);
    FixedTapSamples(y, near, echoEstimate, error);
    return energy;
}
