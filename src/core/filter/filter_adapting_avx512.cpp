// A sub-block of the filter that adapts, with AVX-512 F, DQ, BW and VL: the AVX2 form's passes, a group
// of eight taps to a register. Everything but the entry point has internal linkage.
//
// A group of eight taps fills one register of doubles, so lanes 0..6 of the estimate accumulate in
// one register, in group order, and lane 7 runs as a float multiply-add chain in element 7 of the
// group's eight float taps. As in the AVX2 form, the product of two floats is exact in double, so
// products added one by one round as the reference does, and the chain is checked afterwards against
// the reference step float(double(q[k]) + x*w) == q[k + 1], bit for bit, falling back to the reference
// lane when a step differs (a double sum on a float rounding boundary). Here the chain's partial sums
// and the lane-7 products are gathered into registers eight groups at a time by masked permutes, so
// that no store waits on the chain: a store that does can alias later loads of the history or the taps
// 4 KB apart and stall them.
#if !defined(__AVX512F__) || !defined(__AVX512VL__) || !defined(__AVX512DQ__) || !defined(__AVX512BW__) || \
    !defined(__FMA__)
#error "filter_adapting_avx512.cpp is built with -mavx512f -mavx512vl -mavx512dq -mavx512bw -mfma"
#endif

#include <immintrin.h>

// GCC 12 takes the undefined upper half in its widening and narrowing intrinsics for an uninitialised
// read and warns at every use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "core/filter/filter_forms.h"
#include "core/filter/filter_kernels.h"
#include "core/filter/filter_sample.h"
#include "dsp/block_stats.h"

namespace {

constexpr int32_t kSamples = 16;
constexpr int32_t kTapCount = 512;
constexpr int32_t kGroupsPerCheck = 8;

// How a pass gets the taps whose estimate it forms: updated from the widened copy, read from the float
// taps and widened into the copy, or read from a copy that already stands for the float taps.
enum class Taps { Update, WidenIntoCopy, FromCopy };

inline float ElementSeven(__m256 v) { return _mm256_cvtss_f32(_mm256_permutexvar_ps(_mm256_set1_epi32(7), v)); }

// The lane-7 reference over the taps as the pass left them, from zero.
inline float ReferenceLaneSeven(const float* xf, const float* taps, const double* wide, Taps source)
{
    float r = 0.0f;
    for (int32_t j = 7; j < kTapCount; j += 8) {
        const double tap = source == Taps::Update ? wide[j] : static_cast<double>(taps[j]);
        r = static_cast<float>(static_cast<double>(r) + static_cast<double>(xf[j]) * tap);
    }
    return r;
}

// One pass over the taps: the update with gain g and history xwUpdate when the pass has one, then the
// estimate with history xw (doubles) and xf (the same entries as floats, for the chain).
template <Taps source>
inline double Pass(__m512d g, const double* xwUpdate, const double* xw, const float* xf, float* taps, double* wide)
{
    const __m512i seventh = _mm512_set1_epi64(7);
    const __m256i seventhFloat = _mm256_set1_epi32(7);
    __m512d lanes = _mm512_setzero_pd();
    __m256 chain = _mm256_setzero_ps();
    __m256 before = _mm256_setzero_ps();  // element 7: the chain before this check's groups
    __mmask8 differs = 0;
    for (int32_t j0 = 0; j0 < kTapCount; j0 += 8 * kGroupsPerCheck) {
        __m512d products = _mm512_setzero_pd();  // element k: lane 7's product in group k
        __m256 partial = _mm256_setzero_ps();     // element k: the chain after group k
#pragma GCC unroll 8
        for (int32_t k = 0; k < kGroupsPerCheck; ++k) {
            const int32_t j = j0 + 8 * k;
            __m256 wf;
            __m512d wd;
            if constexpr (source == Taps::Update) {
                wf = _mm512_cvtpd_ps(_mm512_fmadd_pd(g, _mm512_loadu_pd(xwUpdate + j), _mm512_loadu_pd(wide + j)));
                wd = _mm512_cvtps_pd(wf);
                _mm512_storeu_pd(wide + j, wd);
            } else if constexpr (source == Taps::WidenIntoCopy) {
                wf = _mm256_loadu_ps(taps + j);
                wd = _mm512_cvtps_pd(wf);
                _mm512_storeu_pd(wide + j, wd);
            } else {
                wf = _mm256_loadu_ps(taps + j);
                wd = _mm512_loadu_pd(wide + j);
            }
            const __m512d p = _mm512_mul_pd(_mm512_loadu_pd(xw + j), wd);
            lanes = _mm512_add_pd(lanes, p);
            chain = _mm256_fmadd_ps(_mm256_loadu_ps(xf + j), wf, chain);
            products = _mm512_mask_permutexvar_pd(products, static_cast<__mmask8>(1u << k), seventh, p);
            partial = _mm256_mask_permutexvar_ps(partial, static_cast<__mmask8>(1u << k), seventhFloat, chain);
        }
        // Step k starts from the chain after group k - 1, the first from the value before the groups.
        const __m256 starts = _mm256_castsi256_ps(
            _mm256_alignr_epi32(_mm256_castps_si256(partial), _mm256_castps_si256(before), 7));
        const __m256 reference = _mm512_cvtpd_ps(_mm512_add_pd(_mm512_cvtps_pd(starts), products));
        differs |= _mm256_cmpneq_epi32_mask(_mm256_castps_si256(reference), _mm256_castps_si256(partial));
        before = partial;
    }
    const float lane7 = differs == 0 ? ElementSeven(chain) : ReferenceLaneSeven(xf, taps, wide, source);
    alignas(64) double l[8];
    _mm512_store_pd(l, lanes);
    return SumLanesFromSeven(lane7, l);
}

// The last update of a sub-block, from the widened copy back into the float taps; returns their
// BlockEnergyFInterleaved, taken on the way (each square is exact, so the multiply-add is its sum).
// With keepWide the widened copy follows the taps.
template <bool keepWide>
inline double LastUpdate(__m512d g, const double* xw, double* wide, float* taps)
{
    __m512d squares = _mm512_setzero_pd();
    for (int32_t j = 0; j < kTapCount; j += 8) {
        const __m256 wf = _mm512_cvtpd_ps(_mm512_fmadd_pd(g, _mm512_loadu_pd(xw + j), _mm512_loadu_pd(wide + j)));
        _mm256_storeu_ps(taps + j, wf);
        const __m512d wd = _mm512_cvtps_pd(wf);
        if constexpr (keepWide)
            _mm512_storeu_pd(wide + j, wd);
        squares = _mm512_fmadd_pd(wd, wd, squares);
    }
    alignas(64) double lane[8];
    _mm512_store_pd(lane, squares);
    return InterleavedLaneTree(lane);
}

}  // namespace

double AdaptingSubBlockAvx512(const int16_t* near, const double* window, const float* x0, float* taps,
                              double* wide, bool wideHoldsTaps, bool keepWide, float normalisedStep,
                              float* echoEstimate, float* error)
{
    // Sample i reads window entries 15 - i onward.
    auto wideHistory = [&](int32_t i) { return window + (kSamples - 1 - i); };
    const __m512d none = _mm512_setzero_pd();
    double y = wideHoldsTaps ? Pass<Taps::FromCopy>(none, nullptr, wideHistory(0), x0, taps, wide)
                             : Pass<Taps::WidenIntoCopy>(none, nullptr, wideHistory(0), x0, taps, wide);
    for (int32_t i = 0; i + 1 < kSamples; ++i) {
        const float g = FilterSampleStep(y, near[i], normalisedStep, echoEstimate[i], error[i]);
        y = Pass<Taps::Update>(_mm512_set1_pd(g), wideHistory(i), wideHistory(i + 1), x0 - i - 1, taps, wide);
    }
    const int32_t last = kSamples - 1;
    const float g = FilterSampleStep(y, near[last], normalisedStep, echoEstimate[last], error[last]);
    const __m512d gain = _mm512_set1_pd(g);
    return keepWide ? LastUpdate<true>(gain, wideHistory(last), wide, taps)
                    : LastUpdate<false>(gain, wideHistory(last), wide, taps);
}
