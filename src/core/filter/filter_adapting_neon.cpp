// A sub-block of the filter that adapts, with NEON: sample by sample, each update made with one sample
// in the same pass over the taps as the estimate of the next, on the history widened once for the
// sub-block and a widened copy of the taps, so that each update costs one narrowing and one widening;
// the float taps are written back with the last update.
//
// The passes are written for few instructions per tap. Every array is walked by a pointer of its own
// that its loads and stores step themselves (one instruction moves eight doubles), the pass between
// two samples runs its 64 groups without a loop, and the others eight groups a turn. The empty asm
// statements steer the compiler: a pointer kept in a register of its own (otherwise the arrays are
// addressed from one shared index, an addition per array and group), and a group's sums formed before
// the next group starts (otherwise the groups' loads are hoisted together and spilled to the stack).
// Neither changes an operation: every lane is still the plain form's arithmetic (filter_lanes_neon.h).
#if !defined(__ARM_NEON) || !defined(__aarch64__)
#error "filter_adapting_neon.cpp is built for AArch64 with NEON"
#endif
#include "core/filter/filter_forms.h"
#include "core/filter/filter_lanes_neon.h"

namespace {

constexpr int32_t kGroupsPerTurn = 8;

// Keeps p in a register of its own, stepped by the loads and stores that use it.
template <class T>
inline void OwnRegister(T*& p)
{
    asm volatile("" : "+r"(p));
}

// Ends a group: its sums are formed here, before the next group's loads.
inline void GroupDone(NeonLanes& d)
{
    asm volatile("" : "+w"(d.l01), "+w"(d.l23), "+w"(d.l45), "+w"(d.l6), "+w"(d.l7));
}

// FilterSampleStep (filter_sample.h), the limit taken as a maximum and a minimum: they give the comparisons' result for
// every estimate, a NaN passing through both as it passes the comparisons.
inline float SampleStep(double y, int16_t nearSample, float normalisedStep, float& echoEstimate, float& error)
{
    y = vget_lane_f64(vmin_f64(vmax_f64(vdup_n_f64(y), vdup_n_f64(-32768.0)), vdup_n_f64(32767.0)), 0);
    echoEstimate = static_cast<float>(y);
    const double e = static_cast<double>(nearSample) - y;
    error = static_cast<float>(e);
    return static_cast<float>(e * normalisedStep);
}

// The estimate over the widened taps, filling them first from the float taps unless they hold them.
template <bool wideHoldsTaps>
double FirstEstimate(const double* x, const float* taps, double* wide)
{
    NeonLanes d = ZeroLanes();
    for (const double* end = x + kTapCount; x != end;) {
#pragma GCC unroll 8
        for (int32_t k = 0; k < kGroupsPerTurn; ++k) {
            float64x2_t xd[4], wd[4];
            LoadEight(x, xd);
            x += 8;
            if constexpr (wideHoldsTaps) {
                LoadEight(wide, wd);
            } else {
                WidenEight(taps, wd);
                taps += 8;
                StoreEight(wide, wd);
            }
            wide += 8;
            GroupStep(d, xd, wd);
            GroupDone(d);
            OwnRegister(x);
            OwnRegister(wide);
            OwnRegister(taps);
        }
    }
    return SumLanes(d);
}

// The update with gain g and history x of the widened taps, and the estimate with history xNext over
// the taps it leaves.
double UpdateThenEstimate(float64x2_t g, const double* x, double* wide, const double* xNext)
{
    NeonLanes d = ZeroLanes();
    const double* wideIn = wide;
    // All 64 groups in a row: the pass is the sub-block's inner loop, and a loop would add its own
    // instructions to every turn.
#pragma GCC unroll 64
    for (int32_t k = 0; k < kTapCount / 8; ++k) {
        float64x2_t xd[4], wd[4], updated[4], next[4];
        float32x4_t narrow[2];
        LoadEight(x, xd);
        LoadEight(wideIn, wd);
        UpdateEight(g, xd, wd, narrow, updated);
        StoreEight(wide, updated);
        LoadEight(xNext, next);
        GroupStep(d, next, updated);
        GroupDone(d);
        x += 8;
        wideIn += 8;
        wide += 8;
        xNext += 8;
        OwnRegister(x);
        OwnRegister(wideIn);
        OwnRegister(wide);
        OwnRegister(xNext);
    }
    return SumLanes(d);
}

// The last update of a sub-block, from the widened copy back into the float taps; returns their
// BlockEnergyFInterleaved, taken on the way. With keepWide the widened copy follows the taps.
template <bool keepWide>
double LastUpdate(float64x2_t g, const double* x, double* wide, float* taps)
{
    float64x2_t energy[4] = {vdupq_n_f64(0.0), vdupq_n_f64(0.0), vdupq_n_f64(0.0), vdupq_n_f64(0.0)};
    const double* wideIn = wide;
    for (const double* end = x + kTapCount; x != end;) {
#pragma GCC unroll 8
        for (int32_t k = 0; k < kGroupsPerTurn; ++k) {
            float64x2_t xd[4], wd[4], updated[4];
            float32x4_t narrow[2];
            LoadEight(x, xd);
            LoadEight(wideIn, wd);
            UpdateEight(g, xd, wd, narrow, updated);
            // The float taps as they are narrowed, four to a register; widened from there, not again.
            asm("" : "+w"(narrow[0]), "+w"(narrow[1]));
            updated[0] = vcvt_f64_f32(vget_low_f32(narrow[0]));
            updated[1] = vcvt_high_f64_f32(narrow[0]);
            updated[2] = vcvt_f64_f32(vget_low_f32(narrow[1]));
            updated[3] = vcvt_high_f64_f32(narrow[1]);
            const float32x4x2_t narrowPair = {{narrow[0], narrow[1]}};
            vst1q_f32_x2(taps, narrowPair);
            if constexpr (keepWide)
                StoreEight(wide, updated);
            AddSquares(energy, updated);
            asm volatile("" : "+w"(energy[0]), "+w"(energy[1]), "+w"(energy[2]), "+w"(energy[3]));
            x += 8;
            wideIn += 8;
            wide += 8;
            taps += 8;
            OwnRegister(x);
            OwnRegister(wideIn);
            OwnRegister(wide);
            OwnRegister(taps);
        }
    }
    return LaneTree(energy);
}

}  // namespace

double AdaptingSubBlockNeon(const int16_t* near, const double* window, const float* x0, float* taps, double* wide,
                            bool wideHoldsTaps, bool keepWide, float normalisedStep, float* echoEstimate, float* error)
{
    static_assert(kTapCount % (8 * kGroupsPerTurn) == 0, "the passes take whole turns");
    (void)x0;  // the widened window holds the history
    const double* x = window + (kSamples - 1);  // sample i reads from entry 15 - i
    double y = wideHoldsTaps ? FirstEstimate<true>(x, taps, wide) : FirstEstimate<false>(x, taps, wide);
    for (int32_t i = 0; i + 1 < kSamples; ++i, --x) {
        const float g = SampleStep(y, near[i], normalisedStep, echoEstimate[i], error[i]);
        y = UpdateThenEstimate(vdupq_n_f64(g), x, wide, x - 1);
    }
    const int32_t last = kSamples - 1;
    const float g = SampleStep(y, near[last], normalisedStep, echoEstimate[last], error[last]);
    const float64x2_t gd = vdupq_n_f64(g);
    return keepWide ? LastUpdate<true>(gd, x, wide, taps) : LastUpdate<false>(gd, x, wide, taps);
}
