// The all-pole filter of the comfort noise. At the model's order the fixed order of the subtractions is
// kept with a fast first pass checked by a second (ModelOrderChunk).
#include "output/all_pole_synthesis.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "dsp/block_stats.h"
#include "dsp/kernel_map.h"
#include "output/output_forms.h"

static constexpr int32_t kModelOrder = 8;

// One output of the model-order filter in its fixed order: the input, then the latest output's term,
// then the older ones. past[7] is the latest output before this one, past[0] the oldest.
static float ModelOrderOutput(const double* a, float x, const float* past)
{
    double acc = x;
    for (int32_t j = 1; j <= kModelOrder; ++j)
        acc -= a[j] * past[kModelOrder - j];
    return static_cast<float>(acc);
}

// Outputs per pass of the model-order filter.
constexpr int32_t kSynthesisChunk = 80;

// The first m from `from` on whose output in h is not ModelOrderOutput of the outputs before it, or n.
static int32_t FirstDisagreementFrom(const double* a, const float* x, int32_t n, const float* h, int32_t from)
{
    for (int32_t m = from; m < n; ++m)
        if (FloatBits(ModelOrderOutput(a, x[m], h + m)) != FloatBits(h[kModelOrder + m]))
            return m;
    return n;
}

int32_t FirstDisagreementPlain(const double* a, const float* x, int32_t n, const float* h)
{
    return FirstDisagreementFrom(a, x, n, h, 0);
}

#if defined(__SSE2__)
int32_t FirstDisagreementSse2(const double* a, const float* x, int32_t n, const float* h)
{
    // Two outputs at a time, from the outputs widened once.
    double wide[kModelOrder + kSynthesisChunk];
    for (int32_t i = 0; i < kModelOrder + n; ++i)
        wide[i] = h[i];
    int32_t m = 0;
    for (; m + 2 <= n; m += 2) {
        __m128d acc = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(x + m))));
        for (int32_t j = 1; j <= kModelOrder; ++j)
            acc = _mm_sub_pd(acc, _mm_mul_pd(_mm_set1_pd(a[j]), _mm_loadu_pd(wide + kModelOrder + m - j)));
        const __m128i formed = _mm_castps_si128(_mm_cvtpd_ps(acc));
        const __m128i held = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(h + kModelOrder + m));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(formed, held)) != 0xFFFF) [[unlikely]]
            break;
    }
    return FirstDisagreementFrom(a, x, n, h, m);
}
#endif

#if defined(__ARM_NEON) && defined(__aarch64__)
int32_t FirstDisagreementNeon(const double* a, const float* x, int32_t n, const float* h)
{
    // Two outputs at a time, from the outputs widened once; each output's terms in the fixed order.
    double wide[kModelOrder + kSynthesisChunk];
    for (int32_t i = 0; i < kModelOrder + n; ++i)
        wide[i] = h[i];
    int32_t m = 0;
    for (; m + 2 <= n; m += 2) {
        float64x2_t acc = vcvt_f64_f32(vld1_f32(x + m));
        for (int32_t j = 1; j <= kModelOrder; ++j)
            acc = vsubq_f64(acc, vmulq_f64(vdupq_n_f64(a[j]), vld1q_f64(wide + kModelOrder + m - j)));
        const uint32x2_t formed = vreinterpret_u32_f32(vcvt_f32_f64(acc));
        const uint32x2_t held = vreinterpret_u32_f32(vld1_f32(h + kModelOrder + m));
        if (vget_lane_u64(vreinterpret_u64_u32(vceq_u32(formed, held)), 0) != ~uint64_t{0}) [[unlikely]]
            break;
    }
    return FirstDisagreementFrom(a, x, n, h, m);
}
#endif

// Up to kSynthesisChunk outputs of the model-order filter into h[8..8 + n), h[0..8) holding the outputs
// before them, oldest first. Each output waits on the one before it, and in the fixed order that wait
// runs through all eight subtractions. So a first pass subtracts the latest output's term last, which
// leaves one product and one subtraction on the chain; a second pass forms every output again the
// fixed way from the first pass's outputs before it, each independent of the others. Where every
// output agrees, the first pass is the fixed order's result by induction from the same memory; from the
// first that does not (rounding boundaries only), the rest is formed the fixed way.
static void ModelOrderChunk(const double* a, const float* x, int32_t n, float* h)
{
    const double a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5], a6 = a[6], a7 = a[7], a8 = a[8];
    double latest = h[kModelOrder - 1];  // kept in a register; the older outputs come back from h
    for (int32_t m = 0; m < n; ++m) {
        const float* past = h + m;
        double acc = x[m];
        acc -= a8 * past[0];
        acc -= a7 * past[1];
        acc -= a6 * past[2];
        acc -= a5 * past[3];
        acc -= a4 * past[4];
        acc -= a3 * past[5];
        acc -= a2 * past[6];
        acc -= a1 * latest;
        const float out = static_cast<float>(acc);
        h[kModelOrder + m] = out;
        latest = out;
    }
    const int32_t first = Kernels().synthesisFirstDisagreement(a, x, n, h);
    for (int32_t m = first; m < n; ++m)
        h[kModelOrder + m] = ModelOrderOutput(a, x[m], h + m);
}

static void AllPoleSynthesisModelOrder(const float* a, const float* x, int32_t n, const float* memory, float* y)
{
    double ad[kModelOrder + 1];
    for (int32_t j = 0; j <= kModelOrder; ++j)
        ad[j] = a[j];
    float h[kModelOrder + kSynthesisChunk];
    memcpy(h, memory, sizeof(float) * kModelOrder);
    for (int32_t start = 0; start < n; start += kSynthesisChunk) {
        const int32_t count = n - start < kSynthesisChunk ? n - start : kSynthesisChunk;
        ModelOrderChunk(ad, x + start, count, h);
        memcpy(y + start, h + kModelOrder, sizeof(float) * count);
        memmove(h, h + count, sizeof(float) * kModelOrder);  // the last eight outputs lead the next chunk
    }
}

void AllPoleSynthesis(const float* a, int32_t order, const float* x, int32_t n, float* memory, float* y)
{
    if (order == kModelOrder) {
        AllPoleSynthesisModelOrder(a, x, n, memory, y);
    } else {
        for (int32_t m = 0; m < n; ++m) {
            double acc = x[m];
            for (int32_t j = 1; j <= order; ++j) {
                const float past = m - j >= 0 ? y[m - j] : memory[order + m - j];
                acc -= static_cast<double>(a[j]) * past;
            }
            y[m] = static_cast<float>(acc);
        }
    }
    // The memory keeps the last `order` outputs, oldest first.
    if (n >= order) {
        for (int32_t i = 0; i < order; ++i)
            memory[i] = y[n - order + i];
    } else if (n > 0) {
        for (int32_t i = 0; i < order - n; ++i)
            memory[i] = memory[i + n];
        for (int32_t i = 0; i < n; ++i)
            memory[order - n + i] = y[i];
    }
}
