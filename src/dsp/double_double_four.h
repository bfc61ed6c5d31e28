// Four-lane double and double-double steps for the files built for AVX2: each is the scalar step of
// double_double.h on every lane, the same IEEE operations in the same order and never fused. Include
// only from a file built for AVX2 without FMA; everything here has internal linkage, so no copy of it
// can be picked for code built for another instruction set.
#pragma once
#include <immintrin.h>

namespace {
namespace four_lane {

struct Pair {
    __m256d hi;
    __m256d lo;
};

inline __m256d Set(double v) { return _mm256_set1_pd(v); }
inline __m256d Add(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
inline __m256d Sub(__m256d a, __m256d b) { return _mm256_sub_pd(a, b); }
inline __m256d Mul(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }
inline __m256d Abs(__m256d a) { return _mm256_andnot_pd(Set(-0.0), a); }

inline Pair TwoSum(__m256d a, __m256d b)
{
    const __m256d s = Add(a, b);
    const __m256d bb = Sub(s, a);
    return {s, Add(Sub(a, Sub(s, bb)), Sub(b, bb))};
}

inline Pair QuickTwoSum(__m256d a, __m256d b)
{
    const __m256d s = Add(a, b);
    return {s, Sub(b, Sub(s, a))};
}

inline Pair Split(__m256d a)
{
    const __m256d t = Mul(Set(134217729.0), a);
    const __m256d hi = Sub(t, Sub(t, a));
    return {hi, Sub(a, hi)};
}

inline Pair TwoProd(__m256d a, __m256d b)
{
    const __m256d p = Mul(a, b);
    const Pair as = Split(a);
    const Pair bs = Split(b);
    const __m256d err =
        Add(Add(Add(Sub(Mul(as.hi, bs.hi), p), Mul(as.hi, bs.lo)), Mul(as.lo, bs.hi)), Mul(as.lo, bs.lo));
    return {p, err};
}

}  // namespace four_lane
}  // namespace
