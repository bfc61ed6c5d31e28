// SSE2 forms of the filter kernels: lanes 0..6 two doubles at a time, lane 7 the same rounded chain as
// the scalar code. A product of two floats is exact in double, so widening, multiplying and adding in
// double gives the scalar bits lane by lane.
#if !defined(__SSE2__)
#error "filter_sse2.cpp is built with -msse2"
#endif
#include <emmintrin.h>

#include "core/filter/filter_forms.h"
#include "core/filter/filter_kernels.h"

double FilterDotSse2(int32_t n, const float* x, const float* w)
{
    if (n <= 0)
        return 0.0;
    __m128d p01 = _mm_setzero_pd(), p23 = _mm_setzero_pd(), p45 = _mm_setzero_pd(), p6 = _mm_setzero_pd();
    __m128 p7 = _mm_setzero_ps();
    for (int32_t j = 0; j < n; j += 8) {
        const __m128 x03 = _mm_loadu_ps(x + j), x47 = _mm_loadu_ps(x + j + 4);
        const __m128 w03 = _mm_loadu_ps(w + j), w47 = _mm_loadu_ps(w + j + 4);
        p01 = _mm_add_pd(p01, _mm_mul_pd(_mm_cvtps_pd(x03), _mm_cvtps_pd(w03)));
        p23 = _mm_add_pd(p23, _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x03, x03)), _mm_cvtps_pd(_mm_movehl_ps(w03, w03))));
        p45 = _mm_add_pd(p45, _mm_mul_pd(_mm_cvtps_pd(x47), _mm_cvtps_pd(w47)));
        const __m128d q67 = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x47, x47)), _mm_cvtps_pd(_mm_movehl_ps(w47, w47)));
        p6 = _mm_add_sd(p6, q67);
        // Lane 7: the exact product added in double, the sum rounded to float.
        const __m128d sum7 = _mm_add_sd(_mm_cvtss_sd(_mm_setzero_pd(), p7), _mm_unpackhi_pd(q67, q67));
        p7 = _mm_cvtsd_ss(p7, sum7);
    }
    double lanes[7];
    _mm_storeu_pd(lanes, p01);
    _mm_storeu_pd(lanes + 2, p23);
    _mm_storeu_pd(lanes + 4, p45);
    lanes[6] = _mm_cvtsd_f64(p6);
    return SumLanesFromSeven(_mm_cvtss_f32(p7), lanes);
}

static __m128 UpdateFour(__m128d g, __m128 x, __m128 w)
{
    const __m128d lo = _mm_add_pd(_mm_cvtps_pd(w), _mm_mul_pd(g, _mm_cvtps_pd(x)));
    const __m128d hi = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(w, w)), _mm_mul_pd(g, _mm_cvtps_pd(_mm_movehl_ps(x, x))));
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

void FilterUpdateSse2(float g, int32_t n, const float* x, float* w)
{
    const __m128d gd = _mm_set1_pd(g);
    for (int32_t j = 0; j < n; j += 4)
        _mm_storeu_ps(w + j, UpdateFour(gd, _mm_loadu_ps(x + j), _mm_loadu_ps(w + j)));
}

double FilterUpdateDotSse2(float g, int32_t n, const float* x, float* w, const float* xNext)
{
    FilterUpdateSse2(g, n, x, w);
    return FilterDotSse2(n, xNext, w);
}
