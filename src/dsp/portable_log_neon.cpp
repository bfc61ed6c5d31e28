// The fast logarithm of portable_log.cpp two lanes at a time with NEON, four arguments a call. Every
// step is the scalar step on each lane: the same IEEE additions, subtractions and multiplications in
// the same order, never fused, so each lane gives the scalar bits.
#if !defined(__ARM_NEON) || !defined(__aarch64__)
#error "portable_log_neon.cpp is built for AArch64 with NEON"
#endif
#include "dsp/double_double_two.h"
#include "dsp/portable_log_four.h"

namespace {

using namespace two_lane;

inline Pair AddPairs(Pair a, Pair b)
{
    Pair s = TwoSum(a.hi, b.hi);
    const Pair t = TwoSum(a.lo, b.lo);
    s.lo = Add(s.lo, t.hi);
    s = QuickTwoSum(s.hi, s.lo);
    s.lo = Add(s.lo, t.lo);
    return QuickTwoSum(s.hi, s.lo);
}

inline Pair MulD(Pair a, float64x2_t b)
{
    Pair p = TwoProd(a.hi, b);
    p.lo = Add(p.lo, Mul(a.lo, b));
    return QuickTwoSum(p.hi, p.lo);
}

inline Pair TwoProdShort(float64x2_t a, float64x2_t b)
{
    const float64x2_t p = Mul(a, b);
    const Pair as = Split(a);
    return {p, Add(Sub(Mul(as.hi, b), p), Mul(as.lo, b))};
}

inline Pair TwoSquare(float64x2_t a)
{
    const float64x2_t p = Mul(a, a);
    const Pair as = Split(a);
    return {p, Add(Add(Sub(Mul(as.hi, as.hi), p), Mul(Set(2.0), Mul(as.hi, as.lo))), Mul(as.lo, as.lo))};
}

void LogTwo(const double* xs, double* result)
{
    const float64x2_t x = vld1q_f64(xs);
    // Lanes outside the fast range (subnormal, zero, negative, infinite, NaN) go to the scalar form.
    const Mask inRange = vandq_u64(vcgeq_f64(x, Set(0x1p-1022)), vcltq_f64(x, Set(__builtin_inf())));

    const uint64x2_t bits = vreinterpretq_u64_f64(x);
    // The biased exponent as a double, exactly: its 11 bits placed under 2^52 and 2^52 taken away.
    const uint64x2_t biased = vshrq_n_u64(bits, 52);
    const float64x2_t biasedD =
        Sub(vreinterpretq_f64_u64(vorrq_u64(biased, vdupq_n_u64(0x4330000000000000ull))), Set(0x1p52));
    const uint64x2_t index = vandq_u64(vshrq_n_u64(bits, 45), vdupq_n_u64(127));
    const Mask upperHalf = vcgtq_u64(index, vdupq_n_u64(63));
    float64x2_t m = vreinterpretq_f64_u64(
        vorrq_u64(vandq_u64(bits, vdupq_n_u64(0x000FFFFFFFFFFFFFull)), vdupq_n_u64(0x3FF0000000000000ull)));
    m = Mul(m, Select(upperHalf, Set(0.5), Set(1.0)));
    const float64x2_t e = Add(Sub(biasedD, Set(1023.0)), And(upperHalf, Set(1.0)));

    // Out-of-range lanes read row 0; their results are replaced below.
    const uint64x2_t rowIndex = vandq_u64(inRange, vaddq_u64(vshlq_n_u64(index, 1), index));  // 3 x index
    const double* rows = PortableLogTableRows();
    const float64x2_t c = Gather(rows, rowIndex);
    const Pair minusLogC = {Gather(rows + 1, rowIndex), Gather(rows + 2, rowIndex)};

    const Pair p = TwoProdShort(m, c);
    const Pair r = TwoSum(Sub(p.hi, Set(1.0)), p.lo);

    const Pair r2 = TwoSquare(r.hi);
    const float64x2_t halfSquareHi = Mul(Set(0.5), r2.hi);
    const float64x2_t halfSquareLo = Add(Mul(Set(0.5), r2.lo), Mul(r.hi, r.lo));
    const float64x2_t w = r.hi;
    float64x2_t q = Add(Set(1.0 / 9.0), Mul(w, Set(-0.1)));
    q = Add(Set(-0.125), Mul(w, q));
    q = Add(Set(1.0 / 7.0), Mul(w, q));
    q = Add(Set(-1.0 / 6.0), Mul(w, q));
    q = Add(Set(0.2), Mul(w, q));
    q = Add(Set(-0.25), Mul(w, q));
    q = Add(Set(1.0 / 3.0), Mul(w, q));
    const float64x2_t t = Mul(Mul(Mul(w, w), w), q);

    const Pair scaled = AddPairs(MulD({Set(kLn2Words.hi), Set(kLn2Words.lo)}, e), minusLogC);
    const Mask exponentZero = vceqq_f64(e, Set(0.0));
    const Pair s = {Select(exponentZero, minusLogC.hi, scaled.hi), Select(exponentZero, minusLogC.lo, scaled.lo)};
    const Pair u = TwoSum(r.hi, FlipSign(halfSquareHi));  // exact negation, zero's sign too
    const Pair sum = TwoSum(s.hi, u.hi);
    const float64x2_t lo = Add(sum.lo, Add(u.lo, Add(Sub(Add(s.lo, r.lo), halfSquareLo), t)));
    const Pair v = QuickTwoSum(sum.hi, lo);

    const float64x2_t bound = Add(Mul(Set(0x1p-48), Abs(t)), Mul(Set(0x1p-99), Add(Abs(s.hi), Abs(r.hi))));
    const float64x2_t lower = Add(v.hi, Sub(v.lo, bound));
    const float64x2_t upper = Add(v.hi, Add(v.lo, bound));
    const Mask settled = vandq_u64(inRange, vceqq_f64(lower, upper));
    vst1q_f64(result, lower);
    if (vgetq_lane_u64(settled, 0) == 0) [[unlikely]]
        result[0] = PortableLog(xs[0]);
    if (vgetq_lane_u64(settled, 1) == 0) [[unlikely]]
        result[1] = PortableLog(xs[1]);
}

}  // namespace

void PortableLogFourNeon(const double* x, double* result)
{
    LogTwo(x, result);
    LogTwo(x + 2, result + 2);
}
