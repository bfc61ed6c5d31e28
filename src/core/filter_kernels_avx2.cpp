// AVX2 and FMA forms of the filter kernels. Everything here has internal linkage: this file alone is
// built for AVX2, and nothing from it may be picked for a caller on a processor without it.
//
// Lanes 0..6 and the update. A product of two floats is exact in double: 24 + 24 significant bits fit
// in 53, and the double exponent range holds every such product, subnormal factors included. So a
// double multiply-add of two widened floats rounds the same exact value once, as the separate product
// and sum do; that is the only place a double multiply-add is used.
//
// Lane 7. The reference step is q' = float(double(q) + x*w): the exact s = q + x*w is rounded to double
// and then to float. A float multiply-add rounds s to float once. The two agree unless double(s) lands
// exactly on a rounding boundary of float (a midpoint between neighbouring floats, or the overflow
// threshold) while s itself does not: every such boundary is a double and rounding to double is
// monotonic, so otherwise double(s) lies strictly on the same side of every boundary as s. This does
// happen (the tests build such cases in normal and subnormal ranges), so nothing relies on it: the
// kernel runs the short multiply-add chain, keeps every partial sum q[k], and afterwards checks all
// steps at once with the reference arithmetic, float(double(q[k]) + x*w) == q[k + 1] bit for bit. When
// every step holds, the chain equals the reference lane by induction from the same starting value;
// when one does not, the lane is recomputed the reference way. The check runs off the chain, so the
// chain's length is one multiply-add per group instead of a widen, an add and a narrowing.
#include <immintrin.h>

#include "core/filter_kernels.h"

namespace {

// Lane-7 partial sums are checked in chunks of this many groups of eight taps.
constexpr int32_t kChunkGroups = 64;

struct DotLanes {
    __m256d lanes03;
    __m256d lanes47;  // lane 7 of this one is unused
    __m128 lane7;     // the float chain, element 0
};

inline __m256d Widen(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

inline __m128 UpdateFour(__m256d g, const float* x, const float* w)
{
    return _mm256_cvtpd_ps(_mm256_fmadd_pd(g, Widen(x), Widen(w)));
}

// One group of eight taps: the update when asked for, then the estimate's products. Returns the
// products of lanes 4..7; the chain's new partial sum goes to *q.
template <bool update>
inline __m256d Group(DotLanes& d, __m256d g, const float* xUpdate, const float* w, float* wOut, const float* x,
                     int32_t j, float* q)
{
    __m128 w03, w47;
    if constexpr (update) {
        w03 = UpdateFour(g, xUpdate + j, w + j);
        w47 = UpdateFour(g, xUpdate + j + 4, w + j + 4);
        _mm_storeu_ps(wOut + j, w03);
        _mm_storeu_ps(wOut + j + 4, w47);
    } else {
        w03 = _mm_loadu_ps(w + j);
        w47 = _mm_loadu_ps(w + j + 4);
    }
    d.lanes03 = _mm256_add_pd(d.lanes03, _mm256_mul_pd(Widen(x + j), _mm256_cvtps_pd(w03)));
    const __m256d p47 = _mm256_mul_pd(Widen(x + j + 4), _mm256_cvtps_pd(w47));
    d.lanes47 = _mm256_add_pd(d.lanes47, p47);
    d.lane7 = _mm_fmadd_ss(_mm_load_ss(x + j + 7), _mm_permute_ps(w47, 0xFF), d.lane7);
    _mm_store_ss(q, d.lane7);
    return p47;
}

// Lane 7 of four groups' lanes 4..7 products, in group order.
inline __m256d LaneSevenOfFour(__m256d a, __m256d b, __m256d c, __m256d d)
{
    return _mm256_permute2f128_pd(_mm256_unpackhi_pd(a, b), _mm256_unpackhi_pd(c, d), 0x31);
}

inline double LaneSeven(__m256d p47) { return _mm_cvtsd_f64(_mm_unpackhi_pd(_mm256_extractf128_pd(p47, 1), _mm256_extractf128_pd(p47, 1))); }

inline uint32_t FloatBits(float f) { return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_castps_si128(_mm_set_ss(f)))); }

// True when every step q[k] -> q[k + 1] of the chain is the reference step with product p[k].
inline bool ChainHolds(const float* q, const double* p, int32_t groups)
{
    __m128i diff = _mm_setzero_si128();
    int32_t k = 0;
    for (; k + 4 <= groups; k += 4) {
        const __m128 reference = _mm256_cvtpd_ps(_mm256_add_pd(Widen(q + k), _mm256_loadu_pd(p + k)));
        diff = _mm_or_si128(diff, _mm_xor_si128(_mm_castps_si128(reference),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k + 1))));
    }
    uint32_t rest = 0;
    for (; k < groups; ++k)
        rest |= FloatBits(static_cast<float>(static_cast<double>(q[k]) + p[k])) ^ FloatBits(q[k + 1]);
    return _mm_testz_si128(diff, diff) != 0 && rest == 0;
}

// Lane 7 over a chunk the reference way, from the chunk's verified starting value.
inline float LaneSevenReference(float q, const float* x, const float* w, int32_t groups)
{
    for (int32_t k = 0; k < groups; ++k)
        q = static_cast<float>(static_cast<double>(q) + static_cast<double>(x[8 * k + 7]) * w[8 * k + 7]);
    return q;
}

// One chunk of groups starting at tap j0.
template <bool update>
void Chunk(DotLanes& d, __m256d g, const float* xUpdate, const float* w, float* wOut, const float* x, int32_t j0,
           int32_t groups)
{
    float q[kChunkGroups + 1];
    double p[kChunkGroups];
    q[0] = _mm_cvtss_f32(d.lane7);
    int32_t k = 0;
    for (; k + 4 <= groups; k += 4) {
        const int32_t j = j0 + 8 * k;
        const __m256d a = Group<update>(d, g, xUpdate, w, wOut, x, j, q + k + 1);
        const __m256d b = Group<update>(d, g, xUpdate, w, wOut, x, j + 8, q + k + 2);
        const __m256d c = Group<update>(d, g, xUpdate, w, wOut, x, j + 16, q + k + 3);
        const __m256d e = Group<update>(d, g, xUpdate, w, wOut, x, j + 24, q + k + 4);
        _mm256_storeu_pd(p + k, LaneSevenOfFour(a, b, c, e));
    }
    for (; k < groups; ++k)
        p[k] = LaneSeven(Group<update>(d, g, xUpdate, w, wOut, x, j0 + 8 * k, q + k + 1));
    // After an update the taps to read back are the ones just written.
    if (!ChainHolds(q, p, groups)) [[unlikely]]
        d.lane7 = _mm_set_ss(LaneSevenReference(q[0], x + j0, w + j0, groups));
}

inline double SumLanes(const DotLanes& d)
{
    double l[8];
    _mm256_storeu_pd(l, d.lanes03);
    _mm256_storeu_pd(l + 4, d.lanes47);
    return ((((((static_cast<double>(_mm_cvtss_f32(d.lane7)) + l[6]) + l[5]) + l[4]) + l[3]) + l[2]) + l[1]) + l[0];
}

template <bool update>
double Dot(float g, int32_t n, const float* xUpdate, const float* w, float* wOut, const float* x)
{
    if (n <= 0)
        return 0.0;
    DotLanes d{_mm256_setzero_pd(), _mm256_setzero_pd(), _mm_setzero_ps()};
    const __m256d gd = _mm256_set1_pd(g);
    for (int32_t j = 0; j < n; j += 8 * kChunkGroups) {
        const int32_t groups = (n - j) / 8 < kChunkGroups ? (n - j) / 8 : kChunkGroups;
        Chunk<update>(d, gd, xUpdate, w, wOut, x, j, groups);
    }
    return SumLanes(d);
}

}  // namespace

double FilterDotAvx2(int32_t n, const float* x, const float* w) { return Dot<false>(0.0f, n, nullptr, w, nullptr, x); }

double FilterUpdateDotAvx2(float g, int32_t n, const float* x, float* w, const float* xNext)
{
    return Dot<true>(g, n, x, w, w, xNext);
}

void FilterUpdateAvx2(float g, int32_t n, const float* x, float* w)
{
    const __m256d gd = _mm256_set1_pd(g);
    for (int32_t j = 0; j < n; j += 8) {
        const __m128 lo = UpdateFour(gd, x + j, w + j);
        const __m128 hi = UpdateFour(gd, x + j + 4, w + j + 4);
        _mm_storeu_ps(w + j, lo);
        _mm_storeu_ps(w + j + 4, hi);
    }
}
