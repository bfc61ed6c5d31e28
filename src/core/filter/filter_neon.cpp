// NEON forms of the filter's single-sample kernels: the estimate, the update, the two in one call, and
// the widening of a history, for the Neon level.
#if !defined(__ARM_NEON) || !defined(__aarch64__)
#error "filter_neon.cpp is built for AArch64 with NEON"
#endif
#include "core/filter/filter_forms.h"
#include "core/filter/filter_lanes_neon.h"

double FilterDotNeon(int32_t n, const float* x, const float* w)
{
    if (n <= 0)
        return 0.0;
    NeonLanes d = ZeroLanes();
    for (int32_t j = 0; j < n; j += 8) {
        float64x2_t xd[4], wd[4];
        WidenEight(x + j, xd);
        WidenEight(w + j, wd);
        GroupStep(d, xd, wd);
    }
    return SumLanes(d);
}

void FilterUpdateNeon(float g, int32_t n, const float* x, float* w)
{
    const float64x2_t gd = vdupq_n_f64(g);
    for (int32_t j = 0; j < n; j += 4) {
        const float32x4_t xf = vld1q_f32(x + j), wf = vld1q_f32(w + j);
        const float64x2_t lo = vfmaq_f64(vcvt_f64_f32(vget_low_f32(wf)), gd, vcvt_f64_f32(vget_low_f32(xf)));
        const float64x2_t hi = vfmaq_f64(vcvt_high_f64_f32(wf), gd, vcvt_high_f64_f32(xf));
        vst1q_f32(w + j, vcvt_high_f32_f64(vcvt_f32_f64(lo), hi));
    }
}

double FilterUpdateDotNeon(float g, int32_t n, const float* x, float* w, const float* xNext)
{
    if (n <= 0)
        return 0.0;
    const float64x2_t gd = vdupq_n_f64(g);
    NeonLanes d = ZeroLanes();
    for (int32_t j = 0; j < n; j += 8) {
        float64x2_t xd[4], wd[4], updated[4], next[4];
        float32x4_t narrow[2];
        WidenEight(x + j, xd);
        WidenEight(w + j, wd);
        UpdateEight(gd, xd, wd, narrow, updated);
        vst1q_f32(w + j, narrow[0]);
        vst1q_f32(w + j + 4, narrow[1]);
        WidenEight(xNext + j, next);
        GroupStep(d, next, updated);
    }
    return SumLanes(d);
}

void WidenNeon(const float* x, int32_t n, double* wide)
{
    // Sixteen a turn, the pointers stepped by the load and the stores: one load of four registers of
    // floats, eight widenings, two stores of four registers of doubles and the loop's two.
    const float* end = x + (n - n % 16);
    double* out = wide;
    for (const float* in = x; in != end;) {
        const float32x4x4_t f = vld1q_f32_x4(in);
        in += 16;
        const float64x2x4_t a = {{vcvt_f64_f32(vget_low_f32(f.val[0])), vcvt_high_f64_f32(f.val[0]),
                                  vcvt_f64_f32(vget_low_f32(f.val[1])), vcvt_high_f64_f32(f.val[1])}};
        const float64x2x4_t b = {{vcvt_f64_f32(vget_low_f32(f.val[2])), vcvt_high_f64_f32(f.val[2]),
                                  vcvt_f64_f32(vget_low_f32(f.val[3])), vcvt_high_f64_f32(f.val[3])}};
        vst1q_f64_x4(out, a);
        out += 8;
        asm("" : "+r"(out));
        vst1q_f64_x4(out, b);
        out += 8;
        asm("" : "+r"(in), "+r"(out));
    }
    int32_t m = n - n % 16;
    for (; m + 4 <= n; m += 4) {
        const float32x4_t f = vld1q_f32(x + m);
        vst1q_f64(wide + m, vcvt_f64_f32(vget_low_f32(f)));
        vst1q_f64(wide + m + 2, vcvt_high_f64_f32(f));
    }
    for (; m < n; ++m)
        wide[m] = x[m];
}
