// The fast logarithm of portable_log.cpp four lanes at a time. Every step is the scalar step on each
// lane: the same IEEE additions, subtractions and multiplications in the same order, never fused, so
// each lane gives the scalar bits. Built for AVX2 only; the dispatch calls it only where the
// processor runs it.
#if !defined(__AVX2__) || defined(__FMA__)
#error "portable_log_avx2.cpp is built with -mavx2 and without -mfma: its steps must never fuse"
#endif
#include <immintrin.h>

#include <cstdint>

#include "dsp/double_double_four.h"
#include "dsp/portable_log_four.h"

namespace {

using namespace four_lane;

inline Pair AddPairs(Pair a, Pair b)
{
    Pair s = TwoSum(a.hi, b.hi);
    const Pair t = TwoSum(a.lo, b.lo);
    s.lo = Add(s.lo, t.hi);
    s = QuickTwoSum(s.hi, s.lo);
    s.lo = Add(s.lo, t.lo);
    return QuickTwoSum(s.hi, s.lo);
}

inline Pair MulD(Pair a, __m256d b)
{
    Pair p = TwoProd(a.hi, b);
    p.lo = Add(p.lo, Mul(a.lo, b));
    return QuickTwoSum(p.hi, p.lo);
}

inline Pair TwoProdShort(__m256d a, __m256d b)
{
    const __m256d p = Mul(a, b);
    const Pair as = Split(a);
    return {p, Add(Sub(Mul(as.hi, b), p), Mul(as.lo, b))};
}

inline Pair TwoSquare(__m256d a)
{
    const __m256d p = Mul(a, a);
    const Pair as = Split(a);
    return {p, Add(Add(Sub(Mul(as.hi, as.hi), p), Mul(Set(2.0), Mul(as.hi, as.lo))), Mul(as.lo, as.lo))};
}

}  // namespace

void PortableLogFourAvx2(const double* xs, double* result)
{
    const __m256d x = _mm256_loadu_pd(xs);
    // Lanes outside the fast range (subnormal, zero, negative, infinite, NaN) go to the scalar form.
    const __m256d inRange = _mm256_and_pd(_mm256_cmp_pd(x, Set(0x1p-1022), _CMP_GE_OQ),
                                          _mm256_cmp_pd(x, Set(__builtin_inf()), _CMP_LT_OQ));

    const __m256i bits = _mm256_castpd_si256(x);
    // The biased exponent as a double, exactly: its 11 bits placed under 2^52 and 2^52 taken away.
    const __m256i biased = _mm256_srli_epi64(bits, 52);
    const __m256d biasedD = Sub(_mm256_castsi256_pd(_mm256_or_si256(biased, _mm256_set1_epi64x(0x4330000000000000))),
                                Set(0x1p52));
    const __m256i index = _mm256_and_si256(_mm256_srli_epi64(bits, 45), _mm256_set1_epi64x(127));
    const __m256d upperHalf = _mm256_castsi256_pd(_mm256_cmpgt_epi64(index, _mm256_set1_epi64x(63)));
    __m256d m = _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000FFFFFFFFFFFFF)),
                                                    _mm256_set1_epi64x(0x3FF0000000000000)));
    m = Mul(m, _mm256_blendv_pd(Set(1.0), Set(0.5), upperHalf));
    const __m256d e = Add(Sub(biasedD, Set(1023.0)), _mm256_and_pd(upperHalf, Set(1.0)));

    // Out-of-range lanes read row 0; their results are replaced below.
    const __m256i row = _mm256_and_si256(_mm256_castpd_si256(inRange), _mm256_mul_epu32(index, _mm256_set1_epi64x(3)));
    const double* rows = PortableLogTableRows();
    const __m256d c = _mm256_i64gather_pd(rows, row, 8);
    const Pair minusLogC = {_mm256_i64gather_pd(rows + 1, row, 8), _mm256_i64gather_pd(rows + 2, row, 8)};

    const Pair p = TwoProdShort(m, c);
    const Pair r = TwoSum(Sub(p.hi, Set(1.0)), p.lo);

    const Pair r2 = TwoSquare(r.hi);
    const __m256d halfSquareHi = Mul(Set(0.5), r2.hi);
    const __m256d halfSquareLo = Add(Mul(Set(0.5), r2.lo), Mul(r.hi, r.lo));
    const __m256d w = r.hi;
    __m256d q = Add(Set(1.0 / 9.0), Mul(w, Set(-0.1)));
    q = Add(Set(-0.125), Mul(w, q));
    q = Add(Set(1.0 / 7.0), Mul(w, q));
    q = Add(Set(-1.0 / 6.0), Mul(w, q));
    q = Add(Set(0.2), Mul(w, q));
    q = Add(Set(-0.25), Mul(w, q));
    q = Add(Set(1.0 / 3.0), Mul(w, q));
    const __m256d t = Mul(Mul(Mul(w, w), w), q);

    const Pair scaled = AddPairs(MulD({Set(kLn2Words.hi), Set(kLn2Words.lo)}, e), minusLogC);
    const __m256d exponentZero = _mm256_cmp_pd(e, Set(0.0), _CMP_EQ_OQ);
    const Pair s = {_mm256_blendv_pd(scaled.hi, minusLogC.hi, exponentZero),
                    _mm256_blendv_pd(scaled.lo, minusLogC.lo, exponentZero)};
    const Pair u = TwoSum(r.hi, _mm256_xor_pd(halfSquareHi, Set(-0.0)));  // exact negation, zero's sign too
    const Pair sum = TwoSum(s.hi, u.hi);
    const __m256d lo = Add(sum.lo, Add(u.lo, Add(Sub(Add(s.lo, r.lo), halfSquareLo), t)));
    const Pair v = QuickTwoSum(sum.hi, lo);

    const __m256d bound = Add(Mul(Set(0x1p-48), Abs(t)), Mul(Set(0x1p-99), Add(Abs(s.hi), Abs(r.hi))));
    const __m256d lower = Add(v.hi, Sub(v.lo, bound));
    const __m256d upper = Add(v.hi, Add(v.lo, bound));
    const __m256d settled = _mm256_and_pd(inRange, _mm256_cmp_pd(lower, upper, _CMP_EQ_OQ));
    _mm256_storeu_pd(result, lower);
    const int done = _mm256_movemask_pd(settled);
    if (done != 0xF) [[unlikely]] {
        for (int lane = 0; lane < 4; ++lane)
            if (!(done & (1 << lane)))
                result[lane] = PortableLog(xs[lane]);
    }
}
