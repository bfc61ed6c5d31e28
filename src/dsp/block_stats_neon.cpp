// NEON forms of block statistics: exact integer square sums and magnitudes and float extrema, whose
// results cannot depend on the order of the work, and the interleaved float energy in its own lanes and
// tree. The level map names them for the Neon level.
#if !defined(__ARM_NEON) || !defined(__aarch64__)
#error "block_stats_neon.cpp is built for AArch64 with NEON"
#endif
#include <arm_neon.h>
#include <stdint.h>

#include "dsp/block_stats.h"
#include "dsp/block_stats_forms.h"

// Eight squares at a time: each product is at most 2^30 in 32 bits, and pairs of them go on into two
// 64-bit sums.
int64_t SquareSum16Neon(const int16_t* x, int32_t n)
{
    int64x2_t sums = vdupq_n_s64(0);
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const int16x8_t v = vld1q_s16(x + i);
        sums = vpadalq_s32(sums, vmull_s16(vget_low_s16(v), vget_low_s16(v)));
        sums = vpadalq_s32(sums, vmull_high_s16(v, v));
    }
    int64_t exact = vgetq_lane_s64(sums, 0) + vgetq_lane_s64(sums, 1);
    for (; i < n; ++i)
        exact += static_cast<int32_t>(x[i]) * x[i];
    return exact;
}

// BlockEnergyFInterleaved's lanes, two squares to a register and four registers, and its pair tree. A
// square of a float is exact in double, so the multiply-add is the plain form's sum.
double EnergyFInterleavedNeon(const float* x, int32_t n)
{
    float64x2_t s0 = vdupq_n_f64(0.0), s1 = s0, s2 = s0, s3 = s0;
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const float32x4_t lo = vld1q_f32(x + i), hi = vld1q_f32(x + i + 4);
        const float64x2_t a = vcvt_f64_f32(vget_low_f32(lo)), b = vcvt_high_f64_f32(lo);
        const float64x2_t c = vcvt_f64_f32(vget_low_f32(hi)), d = vcvt_high_f64_f32(hi);
        s0 = vfmaq_f64(s0, a, a);
        s1 = vfmaq_f64(s1, b, b);
        s2 = vfmaq_f64(s2, c, c);
        s3 = vfmaq_f64(s3, d, d);
    }
    double lane[8];
    vst1q_f64(lane, s0);
    vst1q_f64(lane + 2, s1);
    vst1q_f64(lane + 4, s2);
    vst1q_f64(lane + 6, s3);
    for (; i < n; ++i)
        lane[i % 8] += static_cast<double>(x[i]) * x[i];
    return InterleavedLaneTree(lane);
}

// The strict comparison lane by lane, as the x86 forms make it: an element replaces its lane only when
// it compares greater (or smaller), so a NaN element leaves the lane as it was and no lane ever holds
// one. Only a zero result could show the order of the scan, which the caller then scans again.
static inline float32x4_t Extreme4(float32x4_t value, float32x4_t lanes, bool largest)
{
    const uint32x4_t takes = largest ? vcgtq_f32(value, lanes) : vcltq_f32(value, lanes);
    return vbslq_f32(takes, value, lanes);
}

float ExtremeByNeon(const float* x, int32_t n, float start, bool largest)
{
    float32x4_t lanes = vdupq_n_f32(start);
    float32x4_t lanes1 = lanes, lanes2 = lanes, lanes3 = lanes;
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        lanes = Extreme4(vld1q_f32(x + i), lanes, largest);
        lanes1 = Extreme4(vld1q_f32(x + i + 4), lanes1, largest);
        lanes2 = Extreme4(vld1q_f32(x + i + 8), lanes2, largest);
        lanes3 = Extreme4(vld1q_f32(x + i + 12), lanes3, largest);
    }
    lanes = Extreme4(Extreme4(lanes1, lanes, largest), Extreme4(lanes3, lanes2, largest), largest);
    for (; i + 4 <= n; i += 4)
        lanes = Extreme4(vld1q_f32(x + i), lanes, largest);
    float lane[4];
    vst1q_f32(lane, lanes);
    float best = start;
    for (int32_t k = 0; k < 4; ++k)
        if (largest ? lane[k] > best : lane[k] < best)
            best = lane[k];
    for (; i < n; ++i)
        if (largest ? x[i] > best : x[i] < best)
            best = x[i];
    return best;
}

// Eight magnitudes at a time over the whole groups of eight, the absolute value saturated, which takes
// -32768 to 32767 as the plain form does; the largest is the same in any order.
int16_t MaxAbs16Neon(const int16_t* x, int32_t n)
{
    int16x8_t largest = vdupq_n_s16(0);
    for (int32_t i = 0; i + 8 <= n; i += 8)
        largest = vmaxq_s16(largest, vqabsq_s16(vld1q_s16(x + i)));
    return vmaxvq_s16(largest);
}
