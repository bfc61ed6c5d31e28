#include "output/output_stage.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "dsp/block_lengths.h"
#include "dsp/kernel_map.h"
#include "levels/level_trackers.h"
#include "levels/power_ladder.h"
#include "levels/talk_state.h"
#include "output/output_forms.h"

// An echo estimate this loud (about 5104 RMS) keeps the fast fade on a talk-state change.
static constexpr double kLoudEchoPower = kPower74dB;
static constexpr float kFastScale = 32.0f;
static constexpr float kSlowScale = 1600.0f;

// Chooses the fade scale for sub-block state s; false when the scale stays as it is.
static bool ChooseScale(OutputMix& mix, int16_t s, const LevelTrackers& lv, int32_t rateFactor, float& newScale)
{
    if (s != mix.prevTalkState) {
        mix.talkStateRun = 0;
        if ((s == NearOnset || s == NearSpeech) && mix.prevTalkState == NoNearSpeech)
            newScale = kFastScale;
        else
            newScale = lv.echoEstimatePower >= kLoudEchoPower ? kFastScale : kSlowScale;
        return true;
    }
    // A long stay in one state forces the fast scale; the run is not reset, so this repeats.
    if (mix.talkStateRun >= 500 * rateFactor) {
        newScale = kFastScale;
        return true;
    }
    return false;
}

static int16_t SaturateToSample(double y)
{
    if (y > 32767.0)
        y = 32767.0;
    else if (y < -32768.0)
        y = -32768.0;
    return static_cast<int16_t>(y);  // truncation toward zero
}

// The output of each sample of a sub-block, saturated and truncated: with the scale T, the weight w of
// the noise, the cancelled signal c and the noise z, (T - w)c + w z times the gain 1 / T.
void MixSamplesPlain(const float* weights, const float* cancelled, const float* noise, double scale, double gain,
                     int16_t* out)
{
    for (int32_t n = 0; n < kSubBlockLength; ++n) {
        const double weight = weights[n];
        out[n] = SaturateToSample(gain * ((scale - weight) * cancelled[n] + weight * noise[n]));
    }
}

#if defined(__SSE2__)
// MixSamplesPlain two samples to a register, the same operations in the same order. The limits are the first
// operands of min and max, so that a value that is not a number passes through as it does there.
void MixSamplesSse2(const float* weights, const float* cancelled, const float* noise, double scale, double gain,
                    int16_t* out)
{
    static_assert(kSubBlockLength % 2 == 0, "the samples go two to a register");
    const __m128d t = _mm_set1_pd(scale), g = _mm_set1_pd(gain);
    const __m128d top = _mm_set1_pd(32767.0), bottom = _mm_set1_pd(-32768.0);
    int32_t truncated[kSubBlockLength];
    for (int32_t n = 0; n < kSubBlockLength; n += 2) {
        const __m128d v = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights + n))));
        const __m128d c = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cancelled + n))));
        const __m128d z = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(noise + n))));
        const __m128d y = _mm_mul_pd(g, _mm_add_pd(_mm_mul_pd(_mm_sub_pd(t, v), c), _mm_mul_pd(v, z)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(truncated + n),
                         _mm_cvttpd_epi32(_mm_min_pd(top, _mm_max_pd(bottom, y))));
    }
    for (int32_t n = 0; n < kSubBlockLength; ++n)
        out[n] = static_cast<int16_t>(truncated[n]);
}
#endif

#if defined(__ARM_NEON) && defined(__aarch64__)
// MixSamplesPlain two samples to a register, four to a turn, the same operations in the same order.
// A maximum and a minimum give the comparisons' limits for every number; a value that is not a number
// passes through both, and its conversion gives 0, as the plain conversion's does on this processor.
void MixSamplesNeon(const float* weights, const float* cancelled, const float* noise, double scale, double gain,
                    int16_t* out)
{
    static_assert(kSubBlockLength % 4 == 0, "the samples go four to a turn");
    const float64x2_t t = vdupq_n_f64(scale), g = vdupq_n_f64(gain);
    const float64x2_t top = vdupq_n_f64(32767.0), bottom = vdupq_n_f64(-32768.0);
    auto pair = [&](float32x2_t v, float32x2_t c, float32x2_t z) {
        const float64x2_t vd = vcvt_f64_f32(v), cd = vcvt_f64_f32(c), zd = vcvt_f64_f32(z);
        const float64x2_t y = vmulq_f64(g, vaddq_f64(vmulq_f64(vsubq_f64(t, vd), cd), vmulq_f64(vd, zd)));
        return vmovn_s64(vcvtq_s64_f64(vminq_f64(top, vmaxq_f64(bottom, y))));  // truncated toward zero
    };
    for (int32_t n = 0; n < kSubBlockLength; n += 4) {
        const float32x4_t v = vld1q_f32(weights + n), c = vld1q_f32(cancelled + n), z = vld1q_f32(noise + n);
        const int32x4_t four = vcombine_s32(pair(vget_low_f32(v), vget_low_f32(c), vget_low_f32(z)),
                                            pair(vget_high_f32(v), vget_high_f32(c), vget_high_f32(z)));
        vst1_s16(out + n, vmovn_s32(four));
    }
}
#endif

void OutputMixInit(OutputMix& mix)
{
    mix.weight = 0.0f;
    mix.scale = kFastScale;
    mix.prevScale = kFastScale;
    mix.prevTalkState = NoNearSpeech;
    mix.talkStateRun = 0;
}

void MixOutputBlock(const float* cancelled, const float* noise, const TalkStateParams& ts, const LevelTrackers& lv,
                    int32_t rateFactor, OutputMix& mix, int16_t* out)
{
    float mixWeight = mix.weight;

    for (int32_t k = 0; k < kSubBlocksPerBlock; ++k) {
        const int16_t s = ts.talkStateBySubBlock[k];
        if (mix.talkStateRun < INT32_MAX)  // held at the top rather than wrapping after weeks in one state
            mix.talkStateRun += 1;

        float newScale;
        if (ChooseScale(mix, s, lv, rateFactor, newScale)) {
            // Keep the mix proportion across the change of scale.
            mixWeight = static_cast<float>(static_cast<double>(mixWeight) * newScale / mix.prevScale);
            mix.scale = newScale;
        }

        const double scale = mix.scale;
        const double limit = s == NearHangover ? scale - 0.5 * scale : scale - 0.015f * scale;
        mix.prevTalkState = s;
        mix.prevScale = mix.scale;
        const double gain = 1.0 / scale;

        // The weight's steps, w + 1 capped at the limit or w - 1 floored at 0 in double and then rounded,
        // run in float: w +- 1 is exact in double, so rounding it is the float sum, and rounding never
        // reverses an order, so the smaller of two rounded values is the rounded smaller one. That takes
        // the widening and narrowing off the sample-to-sample chain.
        const bool suppress = ts.suppressBySubBlock[k] != 0;
        const float ceiling = static_cast<float>(limit);
        float weights[kSubBlockLength];
        for (int32_t n = 0; n < kSubBlockLength; ++n) {
            if (suppress) {
                const float raised = mixWeight + 1.0f;
                mixWeight = raised < ceiling ? raised : ceiling;
            } else {
                const float lowered = mixWeight - 1.0f;
                mixWeight = lowered > 0.0f ? lowered : 0.0f;
            }
            weights[n] = mixWeight;
        }
        // With the weights known, the samples are independent of each other.
        const int32_t first = k * kSubBlockLength;
        Kernels().mixSamples(weights, cancelled + first, noise + first, scale, gain, out + first);
    }
    mix.weight = mixWeight;
}
