// The adaptive filter's estimate in NEON registers of two doubles, shared by the filter's NEON forms,
// which alone include it (internal linkage, like the x86 lanes).
//
// Lanes 0..6 and the update. A product of two floats is exact in double (24 + 24 significant bits fit
// in 53, and the double exponent range holds every such product), so a double multiply-add of two
// widened floats onto a double rounds the same exact value once, as the separate product and sum do.
//
// Lane 7 is the reference step q' = float(double(q) + x*w) itself: a double multiply-add of the exact
// product onto double(q) rounds the double sum once, as the reference does, and rounding that to float
// and widening it again gives the next q. The group's taps 6 and 7 share a register, so lane 6 runs in
// element 0 of one register and lane 7 in element 1 of another; the other element of each runs a chain
// that nothing reads. So every lane is the plain form's arithmetic, step for step, and nothing needs
// checking afterwards.
#pragma once
#if !defined(__ARM_NEON) || !defined(__aarch64__)
#error "filter_lanes_neon.h is included only by files built for AArch64 with NEON"
#endif
#include <arm_neon.h>
#include <stdint.h>

#include "core/filter/filter_kernels.h"
#include "dsp/block_stats.h"

namespace {

// The core's sub-block.
constexpr int32_t kSamples = 16;
constexpr int32_t kTapCount = 512;

// Lanes 0..7 of the estimate: 01, 23, 45 in double; lane 6 in element 0 of l6, lane 7, rounded to float
// after every step, in element 1 of l7.
struct NeonLanes {
    float64x2_t l01, l23, l45, l6, l7;
};

inline NeonLanes ZeroLanes()
{
    const float64x2_t z = vdupq_n_f64(0.0);
    return NeonLanes{z, z, z, z, z};
}

// One group of eight taps: x and w as doubles, two to a register.
inline void GroupStep(NeonLanes& d, const float64x2_t* x, const float64x2_t* w)
{
    d.l01 = vfmaq_f64(d.l01, x[0], w[0]);
    d.l23 = vfmaq_f64(d.l23, x[1], w[1]);
    d.l45 = vfmaq_f64(d.l45, x[2], w[2]);
    d.l6 = vfmaq_f64(d.l6, x[3], w[3]);
    d.l7 = vcvt_f64_f32(vcvt_f32_f64(vfmaq_f64(d.l7, x[3], w[3])));
}

// SumLanesFromSeven over the lanes where they stand: lane 7 and lane 6, then 5 down to 0, left to
// right. A lane in a register's upper element is added as a multiply-add of one times that element:
// the product is the lane itself, so the one rounding is the sum's, as in an addition, and no move to
// the lower element is needed. The empty asm hides that the factor is one, which would otherwise have
// the compiler turn the multiply-add back into a move and an addition.
inline double SumLanes(const NeonLanes& d)
{
    double one = 1.0;
    asm("" : "+w"(one));
    double s = vfmad_laneq_f64(vgetq_lane_f64(d.l6, 0), one, d.l7, 1);
    s = vfmad_laneq_f64(s, one, d.l45, 1);
    s = s + vgetq_lane_f64(d.l45, 0);
    s = vfmad_laneq_f64(s, one, d.l23, 1);
    s = s + vgetq_lane_f64(d.l23, 0);
    s = vfmad_laneq_f64(s, one, d.l01, 1);
    return s + vgetq_lane_f64(d.l01, 0);
}

// Eight floats widened to doubles, two to a register.
inline void WidenEight(const float* p, float64x2_t* out)
{
    const float32x4_t a = vld1q_f32(p), b = vld1q_f32(p + 4);
    out[0] = vcvt_f64_f32(vget_low_f32(a));
    out[1] = vcvt_high_f64_f32(a);
    out[2] = vcvt_f64_f32(vget_low_f32(b));
    out[3] = vcvt_high_f64_f32(b);
}

// Eight doubles in and out of four registers, one instruction each way.
inline void LoadEight(const double* p, float64x2_t* out)
{
    const float64x2x4_t v = vld1q_f64_x4(p);
    out[0] = v.val[0];
    out[1] = v.val[1];
    out[2] = v.val[2];
    out[3] = v.val[3];
}

inline void StoreEight(double* p, const float64x2_t* in)
{
    const float64x2x4_t v = {{in[0], in[1], in[2], in[3]}};
    vst1q_f64_x4(p, v);
}

// The update of eight widened taps w with gain g and history x: float(w + g x), returned as floats (two
// registers) and, widened again, as doubles.
inline void UpdateEight(float64x2_t g, const float64x2_t* x, const float64x2_t* w, float32x4_t* narrow,
                        float64x2_t* updated)
{
    narrow[0] = vcvt_high_f32_f64(vcvt_f32_f64(vfmaq_f64(w[0], g, x[0])), vfmaq_f64(w[1], g, x[1]));
    narrow[1] = vcvt_high_f32_f64(vcvt_f32_f64(vfmaq_f64(w[2], g, x[2])), vfmaq_f64(w[3], g, x[3]));
    updated[0] = vcvt_f64_f32(vget_low_f32(narrow[0]));
    updated[1] = vcvt_high_f64_f32(narrow[0]);
    updated[2] = vcvt_f64_f32(vget_low_f32(narrow[1]));
    updated[3] = vcvt_high_f64_f32(narrow[1]);
}

// The pair tree of BlockEnergyFInterleaved over its eight lanes, held two to a register.
inline double LaneTree(const float64x2_t* e)
{
    double lane[8];
    for (int32_t k = 0; k < 4; ++k)
        vst1q_f64(lane + 2 * k, e[k]);
    return InterleavedLaneTree(lane);
}

// The squares of eight widened taps into the interleaved energy's lanes (each square exact, so the
// multiply-add is its sum).
inline void AddSquares(float64x2_t* e, const float64x2_t* w)
{
    for (int32_t k = 0; k < 4; ++k)
        e[k] = vfmaq_f64(e[k], w[k], w[k]);
}

}  // namespace
