// The fast sine of portable_sine.cpp two lanes at a time with NEON, four arguments a call. Every step is
// the scalar step on each lane, the same IEEE operations in the same order, never fused; the scalar
// branches become selections between values both formed.
#if !defined(__ARM_NEON) || !defined(__aarch64__)
#error "portable_sine_neon.cpp is built for AArch64 with NEON"
#endif
#include "dsp/double_double_two.h"
#include "dsp/portable_sine_four.h"

namespace {

using namespace two_lane;

inline Pair Neg(Pair a) { return {FlipSign(a.hi), FlipSign(a.lo)}; }
inline Pair SelectPair(Mask mask, Pair whenSet, Pair otherwise)
{
    return {Select(mask, whenSet.hi, otherwise.hi), Select(mask, whenSet.lo, otherwise.lo)};
}

void SineTwo(const double* xs, double* result)
{
    const float64x2_t x = vld1q_f64(xs);
    const float64x2_t ax = Abs(x);
    // Tiny, large, infinite and NaN lanes go to the scalar form.
    const Mask inRange = vandq_u64(vcgeq_f64(ax, Set(0x1p-200)), vcltq_f64(ax, Set(8.0)));
    const float64x2_t axIn = And(inRange, ax);  // out-of-range lanes reduce 0 instead

    // Truncation toward zero, of values from 0 to below 6 here.
    const int64x2_t n = vcvtq_s64_f64(Add(Mul(axIn, Set(kSineTwoOverPi)), Set(0.5)));
    const float64x2_t nd = vcvtq_f64_s64(n);
    const float64x2_t a = Sub(axIn, Mul(nd, Set(kSineHalfPiShort[0])));
    Pair r = TwoSum(a, FlipSign(Mul(nd, Set(kSineHalfPiShort[1]))));
    r = TwoSum(r.hi, Sub(r.lo, Mul(nd, Set(kSineHalfPiShort[2]))));

    const Mask odd = vtstq_s64(n, vdupq_n_s64(1));
    const Mask rNegative = vcltq_f64(r.hi, Set(0.0));
    r = SelectPair(rNegative, Neg(r), r);
    Mask negative = vtstq_s64(n, vdupq_n_s64(2));
    negative = veorq_u64(negative, vbicq_u64(rNegative, odd));
    negative = veorq_u64(negative, vcltq_f64(x, Set(0.0)));

    // j nearest to 64 r.hi, a row of the table where it is at most 51 (row 0 stands in elsewhere).
    const float64x2_t scaled = Mul(Set(64.0), r.hi);
    const int64x2_t jNearest = vcvtq_s64_f64(Add(scaled, Set(0.5)));
    const Mask inTable = vcltq_s64(jNearest, vdupq_n_s64(52));
    const int64x2_t j = vandq_s64(jNearest, vreinterpretq_s64_u64(inTable));
    const Pair s = TwoSum(Mul(Sub(scaled, vcvtq_f64_s64(j)), Set(0.015625)), r.lo);
    const uint64x2_t row = vshlq_n_u64(vreinterpretq_u64_s64(j), 2);
    const double* rows = PortableSineTableRows();
    const Pair sine = {Gather(rows, row), Gather(rows + 1, row)};
    const Pair cosine = {Gather(rows + 2, row), Gather(rows + 3, row)};

    const float64x2_t z = Mul(s.hi, s.hi);
    float64x2_t c = Mul(z, Set(1.0 / 40320.0));
    c = Mul(z, Add(Set(-1.0 / 720.0), c));
    c = Mul(z, Add(Set(1.0 / 24.0), c));
    const float64x2_t cosMinusOne = Mul(z, Add(Set(-0.5), c));
    float64x2_t t = Mul(z, Set(1.0 / 362880.0));
    t = Mul(z, Add(Set(-1.0 / 5040.0), t));
    t = Mul(z, Add(Set(1.0 / 120.0), t));
    const float64x2_t sinMinusS = Mul(Mul(z, s.hi), Add(Set(-1.0 / 6.0), t));

    const Pair l = SelectPair(odd, cosine, sine);
    const Pair m = SelectPair(odd, Neg(sine), cosine);
    const float64x2_t lPart = Mul(l.hi, cosMinusOne);
    const float64x2_t mPart = Mul(m.hi, sinMinusS);
    const Pair p = TwoProd(m.hi, s.hi);
    const Pair sum = TwoSum(l.hi, p.hi);
    const float64x2_t lo =
        Add(sum.lo, Add(Add(l.lo, p.lo), Add(Add(Mul(m.hi, s.lo), Mul(m.lo, s.hi)), Add(lPart, mPart))));
    const Pair v = QuickTwoSum(sum.hi, lo);

    const float64x2_t reductionError = And(vtstq_s64(n, n), Set(0x1p-146));
    const float64x2_t bound = Add(Add(Mul(Set(0x1p-48), Add(Abs(lPart), Abs(mPart))),
                                      Mul(Set(0x1p-99), Add(Add(Abs(l.hi), Abs(Mul(m.hi, s.hi))), r.hi))),
                                  reductionError);
    const float64x2_t lower = Add(v.hi, Sub(v.lo, bound));
    const float64x2_t upper = Add(v.hi, Add(v.lo, bound));
    const Mask settled = vandq_u64(vandq_u64(inRange, inTable), vceqq_f64(lower, upper));
    vst1q_f64(result,
              vreinterpretq_f64_u64(
                  veorq_u64(vreinterpretq_u64_f64(lower), vandq_u64(negative, vdupq_n_u64(0x8000000000000000ull)))));
    if (vgetq_lane_u64(settled, 0) == 0) [[unlikely]]
        result[0] = PortableSine(xs[0]);
    if (vgetq_lane_u64(settled, 1) == 0) [[unlikely]]
        result[1] = PortableSine(xs[1]);
}

}  // namespace

void PortableSineFourNeon(const double* x, double* result)
{
    SineTwo(x, result);
    SineTwo(x + 2, result + 2);
}
