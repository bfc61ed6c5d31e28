// AVX2 and FMA forms of the filter's single-sample kernels: the estimate, the update, the two in one
// pass, and the widening of a history. The dispatch calls them only at the Avx2Fma level.
#if !defined(__AVX2__) || !defined(__FMA__)
#error "filter_avx2.cpp is built with -mavx2 -mfma"
#endif
#include "core/filter/filter_forms.h"
#include "core/filter/filter_kernels.h"
#include "core/filter/filter_lanes_x86.h"

namespace {

template <class History>
inline void Update(float g, int32_t n, const History& x, float* w)
{
    const __m256d gd = _mm256_set1_pd(g);
    for (int32_t j = 0; j < n; j += 8) {
        const __m128 lo = UpdateFour(gd, x, j, w);
        const __m128 hi = UpdateFour(gd, x, j + 4, w);
        _mm_storeu_ps(w + j, lo);
        _mm_storeu_ps(w + j + 4, hi);
    }
}

}  // namespace

double FilterDotAvx2(int32_t n, const float* x, const float* w)
{
    const FloatHistory h{x};
    return Dot<Pass::Dot>(0.0f, n, h, const_cast<float*>(w), nullptr, h);  // not written without an update
}

double FilterUpdateDotAvx2(float g, int32_t n, const float* x, float* w, const float* xNext)
{
    return Dot<Pass::Update>(g, n, FloatHistory{x}, w, nullptr, FloatHistory{xNext});
}

void FilterUpdateAvx2(float g, int32_t n, const float* x, float* w) { Update(g, n, FloatHistory{x}, w); }

void WidenAvx2(const float* x, int32_t n, double* wide)
{
    int32_t m = 0;
    for (; m + 4 <= n; m += 4)
        _mm256_storeu_pd(wide + m, Widen(x + m));
    for (; m < n; ++m)
        wide[m] = x[m];
}
