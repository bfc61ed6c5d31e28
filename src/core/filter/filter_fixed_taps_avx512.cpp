// A sub-block of the filter whose taps stay fixed, with AVX-512 F, DQ, BW and VL: the sixteen estimates
// side by side, a group of eight taps to a register.
#if !defined(__AVX512F__) || !defined(__AVX512VL__) || !defined(__AVX512DQ__) || !defined(__AVX512BW__) || \
    !defined(__FMA__)
#error "filter_fixed_taps_avx512.cpp is built with -mavx512f -mavx512vl -mavx512dq -mavx512bw -mfma"
#endif
#include <immintrin.h>

#include "core/filter/filter_forms.h"
#include "core/filter/filter_lanes_x86.h"

// GCC 12 takes the undefined upper half in its widening and narrowing intrinsics for an uninitialised
// read and warns at every use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace {

// Lane 7 of eight samples as a float multiply-add chain, each step checked on the way against the
// reference step float(double(q) + x*w) (see filter_lanes_x86.h); the check reads the chain but the
// chain never waits for it.
struct LaneSevenChain {
    __m256 q = _mm256_setzero_ps();
    __mmask8 differs = 0;
    void Step(const double* x, const double* w7, float w7f)
    {
        const __m512d xd = _mm512_loadu_pd(x);
        const __m256 next = _mm256_fmadd_ps(_mm512_cvtpd_ps(xd), _mm256_set1_ps(w7f), q);
        const __m256 reference = _mm512_cvtpd_ps(_mm512_fmadd_pd(xd, _mm512_set1_pd(*w7), _mm512_cvtps_pd(q)));
        differs |= _mm256_cmpneq_epi32_mask(_mm256_castps_si256(reference), _mm256_castps_si256(next));
        q = next;
    }
};

// The reference lane 7 of eight samples whose entries at tap j7 start at window + j7 + offset.
inline __m512d ReferenceLaneSeven(const double* window, const double* wide, int32_t offset)
{
    __m512d chain = _mm512_setzero_pd();
    for (int32_t j7 = 7; j7 < kTapCount; j7 += 8)
        chain = _mm512_cvtps_pd(
            _mm512_cvtpd_ps(_mm512_fmadd_pd(_mm512_loadu_pd(window + j7 + offset), _mm512_set1_pd(wide[j7]), chain)));
    return chain;
}

// All estimates of a sub-block whose taps stay fixed. Sample i reads window entries 15 - i onward, so
// the eight history entries that sample i reads at group k are those that sample i + 8 reads at group
// k + 1: a pass takes samples s..s + 3 and s + 8..s + 11, and each load feeds two of them, one group
// apart. Lane 7 runs the reference way for eight samples to a register (samples 7..0 read consecutive
// entries, as do 15..8), one step every other group. Its reference chain of widen, add and narrow is
// longer than all the other lanes' work, so it runs as checked float multiply-adds.
inline void FixedTapEstimates(const double* window, const float* taps, const double* wide, double* y)
{
    constexpr int32_t kGroups = kTapCount / 8;
    alignas(64) double lanes[kSamples][8];
    LaneSevenChain sevenToZero, fifteenToEight;  // element e: lane 7 of sample 7 - e, of sample 15 - e
    for (int32_t s = 0; s < 8; s += 4) {
        // Sample s + m reads from base - m + j at the group at tap j.
        const double* base = window + (kSamples - 1 - s);
        __m512d near0 = _mm512_setzero_pd(), near1 = near0, near2 = near0, near3 = near0;
        __m512d far0 = near0, far1 = near0, far2 = near0, far3 = near0;
        __m512d before0 = _mm512_loadu_pd(base - 8), before1 = _mm512_loadu_pd(base - 9);
        __m512d before2 = _mm512_loadu_pd(base - 10), before3 = _mm512_loadu_pd(base - 11);
        for (int32_t k = 0; k < kGroups; ++k) {
            const int32_t j = 8 * k;
            const __m512d w = _mm512_loadu_pd(wide + j);
            const __m512d x0 = _mm512_loadu_pd(base + j), x1 = _mm512_loadu_pd(base - 1 + j);
            const __m512d x2 = _mm512_loadu_pd(base - 2 + j), x3 = _mm512_loadu_pd(base - 3 + j);
            near0 = _mm512_fmadd_pd(x0, w, near0);
            near1 = _mm512_fmadd_pd(x1, w, near1);
            near2 = _mm512_fmadd_pd(x2, w, near2);
            near3 = _mm512_fmadd_pd(x3, w, near3);
            far0 = _mm512_fmadd_pd(before0, w, far0);
            far1 = _mm512_fmadd_pd(before1, w, far1);
            far2 = _mm512_fmadd_pd(before2, w, far2);
            far3 = _mm512_fmadd_pd(before3, w, far3);
            before0 = x0, before1 = x1, before2 = x2, before3 = x3;
            if (k % 2 == 1) {
                // The first pass takes groups 0..31 of lane 7, the second 32..63.
                const int32_t j7 = 8 * ((s / 4) * (kGroups / 2) + k / 2) + 7;
                sevenToZero.Step(window + j7 + 8, wide + j7, taps[j7]);
                fifteenToEight.Step(window + j7, wide + j7, taps[j7]);
            }
        }
        const __m512d nearLanes[4] = {near0, near1, near2, near3}, farLanes[4] = {far0, far1, far2, far3};
        for (int32_t m = 0; m < 4; ++m) {
            _mm512_store_pd(lanes[s + m], nearLanes[m]);
            _mm512_store_pd(lanes[s + m + 8], farLanes[m]);
        }
    }
    alignas(64) double low[8], high[8];
    _mm512_store_pd(low, sevenToZero.differs == 0 ? _mm512_cvtps_pd(sevenToZero.q)
                                                  : ReferenceLaneSeven(window, wide, 8));
    _mm512_store_pd(high, fifteenToEight.differs == 0 ? _mm512_cvtps_pd(fifteenToEight.q)
                                                      : ReferenceLaneSeven(window, wide, 0));
    for (int32_t i = 0; i < kSamples; ++i) {
        const double lane7 = i < 8 ? low[7 - i] : high[15 - i];
        y[i] = SumLanesFromSeven(lane7, lanes[i]);
    }
}

// FilterSampleStep's outputs for all sixteen estimates, eight to a register: the same limit (the limits
// are the first operands of max and min, so that a value that is not a number passes as it does
// there), the same difference and roundings.
inline void FixedTapSamples(const double* y, const int16_t* near, float* echoEstimate, float* error)
{
    const __m512d top = _mm512_set1_pd(32767.0), bottom = _mm512_set1_pd(-32768.0);
    for (int32_t i = 0; i < kSamples; i += 8) {
        const __m512d limited = _mm512_min_pd(top, _mm512_max_pd(bottom, _mm512_loadu_pd(y + i)));
        const __m256i near8 = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(near + i)));
        _mm256_storeu_ps(echoEstimate + i, _mm512_cvtpd_ps(limited));
        _mm256_storeu_ps(error + i, _mm512_cvtpd_ps(_mm512_sub_pd(_mm512_cvtepi32_pd(near8), limited)));
    }
}

}  // namespace

double FixedTapSubBlockAvx512(const int16_t* near, const double* window, const float* taps, double* wide,
                              const double* carriedEnergy, float* echoEstimate, float* error)
{
    const double energy = carriedEnergy ? *carriedEnergy : WidenTaps(taps, wide);  // of the taps as they stay
    alignas(64) double y[kSamples];
    FixedTapEstimates(window, taps, wide, y);
    FixedTapSamples(y, near, echoEstimate, error);
    return energy;
}
