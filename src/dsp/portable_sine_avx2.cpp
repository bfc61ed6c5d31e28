// The fast sine of portable_sine.cpp four lanes at a time. Every step is the scalar step on each lane,
// the same IEEE operations in the same order, never fused; the scalar branches become selections
// between values both formed. Built for AVX2 only; the dispatch calls it only where the processor
// runs it.
#if !defined(__AVX2__) || defined(__FMA__)
#error "portable_sine_avx2.cpp is built with -mavx2 and without -mfma: its steps must never fuse"
#endif
#include <immintrin.h>

#include "dsp/double_double_four.h"
#include "dsp/portable_sine_four.h"

namespace {

using namespace four_lane;

inline Pair Neg(Pair a) { return {_mm256_xor_pd(a.hi, Set(-0.0)), _mm256_xor_pd(a.lo, Set(-0.0))}; }
inline Pair Select(__m256d mask, Pair whenSet, Pair otherwise)
{
    return {_mm256_blendv_pd(otherwise.hi, whenSet.hi, mask), _mm256_blendv_pd(otherwise.lo, whenSet.lo, mask)};
}
// The four 32-bit integers as lane masks of the 64-bit lanes: all ones where nonzero.
inline __m256d NonZero(__m128i v)
{
    const __m256i wide = _mm256_cvtepi32_epi64(v);
    return _mm256_castsi256_pd(_mm256_xor_si256(_mm256_cmpeq_epi64(wide, _mm256_setzero_si256()),
                                                _mm256_set1_epi64x(-1)));
}

inline __m256d Gather(const double* base, __m128i index)
{
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, index, all, 8);
}

}  // namespace

void PortableSineFourAvx2(const double* xs, double* result)
{
    const __m256d x = _mm256_loadu_pd(xs);
    const __m256d ax = Abs(x);
    // Tiny, large, infinite and NaN lanes go to the scalar form.
    const __m256d inRange = _mm256_and_pd(_mm256_cmp_pd(ax, Set(0x1p-200), _CMP_GE_OQ),
                                          _mm256_cmp_pd(ax, Set(8.0), _CMP_LT_OQ));
    const __m256d axIn = _mm256_and_pd(ax, inRange);  // out-of-range lanes reduce 0 instead

    const __m128i n = _mm256_cvttpd_epi32(Add(Mul(axIn, Set(kSineTwoOverPi)), Set(0.5)));
    const __m256d nd = _mm256_cvtepi32_pd(n);
    const __m256d a = Sub(axIn, Mul(nd, Set(kSineHalfPiShort[0])));
    Pair r = TwoSum(a, _mm256_xor_pd(Mul(nd, Set(kSineHalfPiShort[1])), Set(-0.0)));
    r = TwoSum(r.hi, Sub(r.lo, Mul(nd, Set(kSineHalfPiShort[2]))));

    const __m256d odd = NonZero(_mm_and_si128(n, _mm_set1_epi32(1)));
    const __m256d rNegative = _mm256_cmp_pd(r.hi, Set(0.0), _CMP_LT_OQ);
    r = Select(rNegative, Neg(r), r);
    __m256d negative = NonZero(_mm_and_si128(n, _mm_set1_epi32(2)));
    negative = _mm256_xor_pd(negative, _mm256_andnot_pd(odd, rNegative));
    negative = _mm256_xor_pd(negative, _mm256_cmp_pd(x, Set(0.0), _CMP_LT_OQ));

    // j nearest to 64 r.hi, a row of the table where it is at most 51 (row 0 stands in elsewhere).
    const __m256d scaled = Mul(Set(64.0), r.hi);
    const __m128i jNearest = _mm256_cvttpd_epi32(Add(scaled, Set(0.5)));
    const __m128i inTable32 = _mm_cmpgt_epi32(_mm_set1_epi32(52), jNearest);
    const __m256d inTable = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(inTable32));
    const __m128i j = _mm_and_si128(jNearest, inTable32);
    const Pair s = TwoSum(Mul(Sub(scaled, _mm256_cvtepi32_pd(j)), Set(0.015625)), r.lo);
    const __m128i row = _mm_slli_epi32(j, 2);
    const double* rows = PortableSineTableRows();
    const Pair sine = {Gather(rows, row), Gather(rows + 1, row)};
    const Pair cosine = {Gather(rows + 2, row), Gather(rows + 3, row)};

    const __m256d z = Mul(s.hi, s.hi);
    __m256d c = Mul(z, Set(1.0 / 40320.0));
    c = Mul(z, Add(Set(-1.0 / 720.0), c));
    c = Mul(z, Add(Set(1.0 / 24.0), c));
    const __m256d cosMinusOne = Mul(z, Add(Set(-0.5), c));
    __m256d t = Mul(z, Set(1.0 / 362880.0));
    t = Mul(z, Add(Set(-1.0 / 5040.0), t));
    t = Mul(z, Add(Set(1.0 / 120.0), t));
    const __m256d sinMinusS = Mul(Mul(z, s.hi), Add(Set(-1.0 / 6.0), t));

    const Pair l = Select(odd, cosine, sine);
    const Pair m = Select(odd, Neg(sine), cosine);
    const __m256d lPart = Mul(l.hi, cosMinusOne);
    const __m256d mPart = Mul(m.hi, sinMinusS);
    const Pair p = TwoProd(m.hi, s.hi);
    const Pair sum = TwoSum(l.hi, p.hi);
    const __m256d lo =
        Add(sum.lo, Add(Add(l.lo, p.lo), Add(Add(Mul(m.hi, s.lo), Mul(m.lo, s.hi)), Add(lPart, mPart))));
    const Pair v = QuickTwoSum(sum.hi, lo);

    const __m256d reductionError = _mm256_and_pd(NonZero(n), Set(0x1p-146));
    const __m256d bound = Add(Add(Mul(Set(0x1p-48), Add(Abs(lPart), Abs(mPart))),
                                  Mul(Set(0x1p-99), Add(Add(Abs(l.hi), Abs(Mul(m.hi, s.hi))), r.hi))),
                              reductionError);
    const __m256d lower = Add(v.hi, Sub(v.lo, bound));
    const __m256d upper = Add(v.hi, Add(v.lo, bound));
    const __m256d settled =
        _mm256_and_pd(_mm256_and_pd(inRange, inTable), _mm256_cmp_pd(lower, upper, _CMP_EQ_OQ));
    _mm256_storeu_pd(result, _mm256_xor_pd(lower, _mm256_and_pd(negative, Set(-0.0))));
    const int done = _mm256_movemask_pd(settled);
    if (done != 0xF) [[unlikely]] {
        for (int lane = 0; lane < 4; ++lane)
            if (!(done & (1 << lane)))
                result[lane] = PortableSine(xs[lane]);
    }
}
