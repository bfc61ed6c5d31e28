// Two instances' adapting sub-blocks with AVX2 and FMA in one loop. Alone, a sample's pass over the
// taps waits on lane 7's chain of 64 dependent multiply-adds and on the tail from the lane sum to the
// next gain, while the multiply pipes stand half idle; here each group of eight taps of one instance
// is followed by the same group of the other, so both chains are in flight together. Each side is the
// AVX2 single form's arithmetic on its own data, step for step (filter_adapting_avx2.cpp): the same
// passes of filter_lanes_x86.h, the same lane-7 check and fallback, the same last update, so each
// side gives that form's bits, and with it the plain form's.
#if !defined(__AVX2__) || !defined(__FMA__)
#error "filter_pair_avx2.cpp is built with -mavx2 -mfma"
#endif
#include "core/filter/filter_forms.h"
#include "core/filter/filter_lanes_x86.h"
#include "core/filter/filter_pair.h"
#include "core/filter/filter_sample.h"

namespace {

static_assert(kTapCount == 8 * kChunkGroups, "one chunk spans the taps");

// Four groups of one side from tap j: their lane-7 products and the chain after each go to p and q.
template <Pass pass>
inline void FourGroups(DotLanes& d, __m256d g, const WideHistory& xUpdate, float* w, double* wide, const WideHistory& x,
                       int32_t j, double* p, float* q)
{
    const __m256d a = Group<pass>(d, g, xUpdate, w, wide, x, j);
    const __m128 qa = d.lane7;
    const __m256d b = Group<pass>(d, g, xUpdate, w, wide, x, j + 8);
    const __m128 qb = d.lane7;
    const __m256d c = Group<pass>(d, g, xUpdate, w, wide, x, j + 16);
    const __m128 qc = d.lane7;
    const __m256d e = Group<pass>(d, g, xUpdate, w, wide, x, j + 24);
    _mm256_storeu_pd(p, LaneSevenOfFour(a, b, c, e));
    _mm_storeu_ps(q, ElementThreeOfFour(qa, qb, qc, d.lane7));
}

// The lane-7 check of one side's pass and, where a step differs, its reference lane (Chunk's ending).
template <Pass pass>
inline void CheckChain(DotLanes& d, const float* q, const double* p, const float* w, const double* wide,
                       const WideHistory& x)
{
    if (!ChainHolds(q, p, kChunkGroups)) [[unlikely]] {
        float r = q[0];
        for (int32_t m = 0; m < kChunkGroups; ++m) {
            const int32_t j = 8 * m + 7;
            const double tap = pass == Pass::UpdateWide ? wide[j] : static_cast<double>(w[j]);
            r = static_cast<float>(static_cast<double>(r) + static_cast<double>(x.f[j]) * tap);
        }
        d.lane7 = _mm_set_ps(r, 0.0f, 0.0f, 0.0f);
    }
}

// One side's part of a pass: its update (when the pass has one), history and taps.
struct SidePass {
    __m256d g;
    WideHistory xUpdate, x;
    float* w;
    double* wide;
};

// Dot<pass> (filter_lanes_x86.h) of both sides over the 512 taps, four groups of one side, then the
// same four of the other.
template <Pass passA, Pass passB>
inline void DotPair(const SidePass& a, const SidePass& b, double* y)
{
    DotLanes da{_mm256_setzero_pd(), _mm256_setzero_pd(), _mm_setzero_ps()};
    DotLanes db = da;
    alignas(64) float qa[kChunkGroups + 1], qb[kChunkGroups + 1];
    alignas(64) double pa[kChunkGroups], pb[kChunkGroups];
    qa[0] = 0.0f;
    qb[0] = 0.0f;
    for (int32_t k = 0; k < kChunkGroups; k += 4) {
        FourGroups<passA>(da, a.g, a.xUpdate, a.w, a.wide, a.x, 8 * k, pa + k, qa + k + 1);
        FourGroups<passB>(db, b.g, b.xUpdate, b.w, b.wide, b.x, 8 * k, pb + k, qb + k + 1);
    }
    CheckChain<passA>(da, qa, pa, a.w, a.wide, a.x);
    CheckChain<passB>(db, qb, pb, b.w, b.wide, b.x);
    y[0] = SumLanes(da);
    y[1] = SumLanes(db);
}

// The first pass of a sub-block: the estimate over the widened taps, widening them first unless the
// sub-block before left them.
template <Pass passA>
inline void FirstPass(const SidePass& a, const SidePass& b, bool bHolds, double* y)
{
    if (bHolds)
        DotPair<passA, Pass::DotWide>(a, b, y);
    else
        DotPair<passA, Pass::DotFillWide>(a, b, y);
}


// AdaptingSubBlockAvx2's last update for one side of the pair.
inline double LastUpdatePair(__m256d g, const WideHistory& x, const AdaptingSide& side)
{
    return side.keepWide ? LastUpdateFromWide<true>(g, x, side.wide, side.taps)
                         : LastUpdateFromWide<false>(g, x, side.wide, side.taps);
}

}  // namespace

void AdaptingSubBlockPairAvx2(const AdaptingSide& a, const AdaptingSide& b, double* energies)
{
    // Sample i reads window entries 15 - i onward, and the float history from x0 - i.
    auto history = [](const AdaptingSide& side, int32_t i) {
        return WideHistory{side.window + (kSamples - 1 - i), side.x0 - i};
    };
    auto pass = [&](const AdaptingSide& side, float g, int32_t i) {
        return SidePass{_mm256_set1_pd(g), history(side, i), history(side, i + 1), side.taps, side.wide};
    };
    double y[2];
    {
        // The estimate of sample 0: no update, the history of sample 0.
        const SidePass pa{_mm256_setzero_pd(), history(a, 0), history(a, 0), a.taps, a.wide};
        const SidePass pb{_mm256_setzero_pd(), history(b, 0), history(b, 0), b.taps, b.wide};
        if (a.wideHoldsTaps)
            FirstPass<Pass::DotWide>(pa, pb, b.wideHoldsTaps, y);
        else
            FirstPass<Pass::DotFillWide>(pa, pb, b.wideHoldsTaps, y);
    }
    for (int32_t i = 0; i + 1 < kSamples; ++i) {
        const float ga = FilterSampleStep(y[0], a.near[i], a.normalisedStep, a.echoEstimate[i], a.error[i]);
        const float gb = FilterSampleStep(y[1], b.near[i], b.normalisedStep, b.echoEstimate[i], b.error[i]);
        DotPair<Pass::UpdateWide, Pass::UpdateWide>(pass(a, ga, i), pass(b, gb, i), y);
    }
    const int32_t last = kSamples - 1;
    const float ga = FilterSampleStep(y[0], a.near[last], a.normalisedStep, a.echoEstimate[last], a.error[last]);
    const float gb = FilterSampleStep(y[1], b.near[last], b.normalisedStep, b.echoEstimate[last], b.error[last]);
    energies[0] = LastUpdatePair(_mm256_set1_pd(ga), history(a, last), a);
    energies[1] = LastUpdatePair(_mm256_set1_pd(gb), history(b, last), b);
}
