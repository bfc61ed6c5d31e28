// The adaptive filter's estimate in 256-bit lanes with AVX2 and FMA, shared by the x86 vector forms of
// the filter (the AVX2 ones and the AVX-512 fixed-tap form), which alone include it: everything here has
// internal linkage, since those files alone are built for that instruction set, and nothing from them
// may be picked for a caller on a processor without it.
//
// Lanes 0..6 and the update. A product of two floats is exact in double: 24 + 24 significant bits fit
// in 53, and the double exponent range holds every such product, subnormal factors included. So a
// double multiply-add of two widened floats onto a double rounds the same exact value once, as the
// separate product and sum do; the updates and lanes 0..6 use either form, and nothing else is fused in
// double.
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
#pragma once
#if !defined(__AVX2__) || !defined(__FMA__)
#error "filter_lanes_x86.h is included only by files built with -mavx2 -mfma (AVX-512 builds have both)"
#endif
#include <immintrin.h>
#include <stdint.h>

#include "core/filter/filter_kernels.h"
#include "dsp/block_stats.h"

namespace {

// Lane-7 partial sums are checked in chunks of this many groups of eight taps.
constexpr int32_t kChunkGroups = 64;
// The core's sub-block.
constexpr int32_t kSamples = 16;
constexpr int32_t kTapCount = 512;

struct DotLanes {
    __m256d lanes03;
    __m256d lanes47;  // lane 7 of this one is unused
    __m128 lane7;     // the float chain, element 3 (elements 0..2 are never read)
};

inline __m256d Widen(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

// A history as the caller holds it (floats, widened on use) or already widened for a whole sub-block;
// the lane-7 chain always reads the floats.
struct FloatHistory {
    const float* f;
    __m256d Four(int32_t j) const { return Widen(f + j); }
};
struct WideHistory {
    const double* d;
    const float* f;
    __m256d Four(int32_t j) const { return _mm256_loadu_pd(d + j); }
};

template <class History>
inline __m128 UpdateFour(__m256d g, const History& x, int32_t j, const float* w)
{
    return _mm256_cvtpd_ps(_mm256_fmadd_pd(g, x.Four(j), Widen(w + j)));
}

// What one pass over the taps does besides the estimate: nothing, move the float taps, or work on a
// widened copy of the taps that a sub-block keeps between its samples (first filling it or reading
// it as the sub-block before left it, then moving it; its values are always floats, so widening them
// again gives the same products).
enum class Pass { Dot, Update, DotFillWide, DotWide, UpdateWide };

// One group of eight taps at j: the update when the pass has one, then the estimate's products.
// Returns the products of lanes 4..7; the chain's new partial sum is element 3 of d.lane7.
template <Pass pass, class History>
inline __m256d Group(DotLanes& d, __m256d g, const History& xUpdate, float* w, double* wide, const History& x,
                     int32_t j)
{
    __m128 w47;
    __m256d w03d, w47d;
    if constexpr (pass == Pass::Update) {
        const __m128 w03 = UpdateFour(g, xUpdate, j, w);
        w47 = UpdateFour(g, xUpdate, j + 4, w);
        _mm_storeu_ps(w + j, w03);
        _mm_storeu_ps(w + j + 4, w47);
        w03d = _mm256_cvtps_pd(w03);
        w47d = _mm256_cvtps_pd(w47);
    } else if constexpr (pass == Pass::UpdateWide) {
        const __m128 w03 = _mm256_cvtpd_ps(_mm256_fmadd_pd(g, xUpdate.Four(j), _mm256_loadu_pd(wide + j)));
        w47 = _mm256_cvtpd_ps(_mm256_fmadd_pd(g, xUpdate.Four(j + 4), _mm256_loadu_pd(wide + j + 4)));
        w03d = _mm256_cvtps_pd(w03);
        w47d = _mm256_cvtps_pd(w47);
        _mm256_storeu_pd(wide + j, w03d);
        _mm256_storeu_pd(wide + j + 4, w47d);
    } else if constexpr (pass == Pass::DotWide) {
        w47 = _mm_loadu_ps(w + j + 4);
        w03d = _mm256_loadu_pd(wide + j);
        w47d = _mm256_loadu_pd(wide + j + 4);
    } else {
        w47 = _mm_loadu_ps(w + j + 4);
        w03d = Widen(w + j);
        w47d = _mm256_cvtps_pd(w47);
        if constexpr (pass == Pass::DotFillWide) {
            _mm256_storeu_pd(wide + j, w03d);
            _mm256_storeu_pd(wide + j + 4, w47d);
        }
    }
    // Lanes 0..3 as one multiply-add; lanes 4..7 as the product the lane-7 check needs anyway, then an
    // add (the same value: the product is exact), which takes one operation off the multiply pipes.
    d.lanes03 = _mm256_fmadd_pd(x.Four(j), w03d, d.lanes03);
    const __m256d p47 = _mm256_mul_pd(x.Four(j + 4), w47d);
    d.lanes47 = _mm256_add_pd(d.lanes47, p47);
    // The chain steps with taps 4..7 and their history as they stand in their registers, so that tap 7
    // needs no move to element 0; elements 0..2 run chains of their own that nothing reads.
    d.lane7 = _mm_fmadd_ps(_mm_loadu_ps(x.f + j + 4), w47, d.lane7);
    return p47;
}

// Lane 7 of four groups' lanes 4..7 products, in group order.
inline __m256d LaneSevenOfFour(__m256d a, __m256d b, __m256d c, __m256d d)
{
    return _mm256_permute2f128_pd(_mm256_unpackhi_pd(a, b), _mm256_unpackhi_pd(c, d), 0x31);
}

// Element 3 of four chain values, in order.
inline __m128 ElementThreeOfFour(__m128 a, __m128 b, __m128 c, __m128 d)
{
    return _mm_movehl_ps(_mm_unpackhi_ps(c, d), _mm_unpackhi_ps(a, b));
}

inline float ElementThree(__m128 v) { return _mm_cvtss_f32(_mm_permute_ps(v, 0xFF)); }

inline double LaneSeven(__m256d p47)
{
    const __m128d upper = _mm256_extractf128_pd(p47, 1);
    return _mm_cvtsd_f64(_mm_unpackhi_pd(upper, upper));
}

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
    // The bound tells a 32-bit build the arrays' size; counted down, so that it sees the loop end.
    for (int32_t left = (groups < kChunkGroups ? groups : kChunkGroups) - k; left > 0; --left, ++k)
        rest |= FloatBits(static_cast<float>(static_cast<double>(q[k]) + p[k])) ^ FloatBits(q[k + 1]);
    return _mm_testz_si128(diff, diff) != 0 && rest == 0;
}

// One chunk of groups starting at tap j0. A failed check recomputes lane 7 from the taps as they now
// stand: the float taps, or the widened copy while a sub-block works on it.
template <Pass pass, class History>
inline void Chunk(DotLanes& d, __m256d g, const History& xUpdate, float* w, double* wide, const History& x,
                  int32_t j0, int32_t groups)
{
    alignas(64) float q[kChunkGroups + 1];
    alignas(64) double p[kChunkGroups];
    q[0] = ElementThree(d.lane7);
    int32_t k = 0;
    for (; k + 4 <= groups; k += 4) {
        const int32_t j = j0 + 8 * k;
        const __m256d a = Group<pass>(d, g, xUpdate, w, wide, x, j);
        const __m128 qa = d.lane7;
        const __m256d b = Group<pass>(d, g, xUpdate, w, wide, x, j + 8);
        const __m128 qb = d.lane7;
        const __m256d c = Group<pass>(d, g, xUpdate, w, wide, x, j + 16);
        const __m128 qc = d.lane7;
        const __m256d e = Group<pass>(d, g, xUpdate, w, wide, x, j + 24);
        _mm256_storeu_pd(p + k, LaneSevenOfFour(a, b, c, e));
        _mm_storeu_ps(q + k + 1, ElementThreeOfFour(qa, qb, qc, d.lane7));
    }
    for (; k < groups && k < kChunkGroups; ++k) {
        p[k] = LaneSeven(Group<pass>(d, g, xUpdate, w, wide, x, j0 + 8 * k));
        q[k + 1] = ElementThree(d.lane7);
    }
    if (!ChainHolds(q, p, groups)) [[unlikely]] {
        float r = q[0];
        for (int32_t m = 0; m < groups; ++m) {
            const int32_t j = j0 + 8 * m + 7;
            const double tap = pass == Pass::UpdateWide ? wide[j] : static_cast<double>(w[j]);
            r = static_cast<float>(static_cast<double>(r) + static_cast<double>(x.f[j]) * tap);
        }
        d.lane7 = _mm_set_ps(r, 0.0f, 0.0f, 0.0f);
    }
}

inline double SumLanes(const DotLanes& d)
{
    double l[8];
    _mm256_storeu_pd(l, d.lanes03);
    _mm256_storeu_pd(l + 4, d.lanes47);
    return SumLanesFromSeven(ElementThree(d.lane7), l);
}

// The estimate over the taps after the pass's update, if it has one.
template <Pass pass, class History>
inline double Dot(float g, int32_t n, const History& xUpdate, float* w, double* wide, const History& x)
{
    if (n <= 0)
        return 0.0;
    DotLanes d{_mm256_setzero_pd(), _mm256_setzero_pd(), _mm_setzero_ps()};
    const __m256d gd = _mm256_set1_pd(g);
    for (int32_t j = 0; j < n; j += 8 * kChunkGroups) {
        const int32_t groups = (n - j) / 8 < kChunkGroups ? (n - j) / 8 : kChunkGroups;
        Chunk<pass>(d, gd, xUpdate, w, wide, x, j, groups);
    }
    return SumLanes(d);
}

// The pair tree of BlockEnergyFInterleaved over its eight lanes, held four to a register.
inline double LaneTree(__m256d low, __m256d high)
{
    double lane[8];
    _mm256_storeu_pd(lane, low);
    _mm256_storeu_pd(lane + 4, high);
    return InterleavedLaneTree(lane);
}

// The last update of a sub-block, from the widened copy back into the float taps; returns their
// BlockEnergyFInterleaved, taken on the way. With keepWide the widened copy follows the taps.
template <bool keepWide>
inline double LastUpdateFromWide(__m256d g, const WideHistory& x, double* wide, float* taps)
{
    __m256d low = _mm256_setzero_pd(), high = low;
    for (int32_t j = 0; j < kTapCount; j += 8) {
        const __m128 a = _mm256_cvtpd_ps(_mm256_fmadd_pd(g, x.Four(j), _mm256_loadu_pd(wide + j)));
        const __m128 b = _mm256_cvtpd_ps(_mm256_fmadd_pd(g, x.Four(j + 4), _mm256_loadu_pd(wide + j + 4)));
        _mm_storeu_ps(taps + j, a);
        _mm_storeu_ps(taps + j + 4, b);
        const __m256d ad = _mm256_cvtps_pd(a), bd = _mm256_cvtps_pd(b);
        if constexpr (keepWide) {
            _mm256_storeu_pd(wide + j, ad);
            _mm256_storeu_pd(wide + j + 4, bd);
        }
        low = _mm256_fmadd_pd(ad, ad, low);
        high = _mm256_fmadd_pd(bd, bd, high);
    }
    return LaneTree(low, high);
}

// Widens the taps into wide and returns their BlockEnergyFInterleaved, taken on the way.
inline double WidenTaps(const float* taps, double* wide)
{
    __m256d low = _mm256_setzero_pd(), high = low;
    for (int32_t j = 0; j < kTapCount; j += 8) {
        const __m256d a = Widen(taps + j), b = Widen(taps + j + 4);
        _mm256_storeu_pd(wide + j, a);
        _mm256_storeu_pd(wide + j + 4, b);
        low = _mm256_fmadd_pd(a, a, low);  // the square is exact, so this is its sum
        high = _mm256_fmadd_pd(b, b, high);
    }
    return LaneTree(low, high);
}

}  // namespace
