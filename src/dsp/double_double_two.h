// Two-lane double and double-double steps for the NEON forms: each is the scalar step of
// double_double.h on both lanes, the same IEEE operations in the same order and never fused (the files
// are built with -ffp-contract=off and use no multiply-add). Everything here has internal linkage.
#pragma once
#include <arm_neon.h>
#include <stdint.h>

namespace {
namespace two_lane {

struct Pair {
    float64x2_t hi;
    float64x2_t lo;
};

using Mask = uint64x2_t;

inline float64x2_t Set(double v) { return vdupq_n_f64(v); }
inline float64x2_t Add(float64x2_t a, float64x2_t b) { return vaddq_f64(a, b); }
inline float64x2_t Sub(float64x2_t a, float64x2_t b) { return vsubq_f64(a, b); }
inline float64x2_t Mul(float64x2_t a, float64x2_t b) { return vmulq_f64(a, b); }
inline float64x2_t Abs(float64x2_t a) { return vabsq_f64(a); }
// The sign bit flipped, as the exact negation (of a zero too).
inline float64x2_t FlipSign(float64x2_t a)
{
    return vreinterpretq_f64_u64(veorq_u64(vreinterpretq_u64_f64(a), vdupq_n_u64(0x8000000000000000ull)));
}
inline float64x2_t Select(Mask m, float64x2_t whenSet, float64x2_t otherwise)
{
    return vbslq_f64(m, whenSet, otherwise);
}
inline float64x2_t And(Mask m, float64x2_t a) { return vreinterpretq_f64_u64(vandq_u64(m, vreinterpretq_u64_f64(a))); }

inline Pair TwoSum(float64x2_t a, float64x2_t b)
{
    const float64x2_t s = Add(a, b);
    const float64x2_t bb = Sub(s, a);
    return {s, Add(Sub(a, Sub(s, bb)), Sub(b, bb))};
}

inline Pair QuickTwoSum(float64x2_t a, float64x2_t b)
{
    const float64x2_t s = Add(a, b);
    return {s, Sub(b, Sub(s, a))};
}

inline Pair Split(float64x2_t a)
{
    const float64x2_t t = Mul(Set(134217729.0), a);
    const float64x2_t hi = Sub(t, Sub(t, a));
    return {hi, Sub(a, hi)};
}

inline Pair TwoProd(float64x2_t a, float64x2_t b)
{
    const float64x2_t p = Mul(a, b);
    const Pair as = Split(a);
    const Pair bs = Split(b);
    const float64x2_t err =
        Add(Add(Add(Sub(Mul(as.hi, bs.hi), p), Mul(as.hi, bs.lo)), Mul(as.lo, bs.hi)), Mul(as.lo, bs.lo));
    return {p, err};
}

// base[index[k]] into lane k.
inline float64x2_t Gather(const double* base, uint64x2_t index)
{
    const float64x2_t first = vld1q_dup_f64(base + vgetq_lane_u64(index, 0));
    return vld1q_lane_f64(base + vgetq_lane_u64(index, 1), first, 1);
}

}  // namespace two_lane
}  // namespace
