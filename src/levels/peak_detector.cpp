// Near-end samples louder than the delayed far-end peaks: double talk, held for 8 x rateFactor blocks.
#include "levels/peak_detector.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "dsp/block_lengths.h"
#include "dsp/block_stats.h"
#include "dsp/kernel_map.h"
#include "levels/level_forms.h"
#include "levels/level_trackers.h"

static constexpr int16_t kPeakBlocksCompared = 6;

int32_t PeakDetectorInit(PeakDetector& peak)
{
    memset(peak.peaks, 0, sizeof peak.peaks);
    peak.doubleTalk = 0;
    peak.doubleTalkHold = 0;
    peak.thresholdFactor = 0.25f;
    peak.thresholdMatured = 0;
    peak.thresholdCycle = 0;
    return 0;
}

// Magnitude of a sample, with -32768 taken as 32767 so that it fits 16 bits.
static int32_t Magnitude(int16_t x)
{
    return x == -32768 ? 32767 : (x < 0 ? -x : x);
}

#if defined(__SSE2__)
// CountLoudPlain, eight samples at a time. Sample i meets the delayed far-end entry
// 79 - i, so each load of eight entries is reversed into sample order; the running peak is three
// shifted maxima within the eight (magnitudes are not negative, so the zeros shifted in change
// nothing) and the carry from the samples before. Squares, products and comparisons are the loop's,
// two doubles to a register.
int32_t CountLoudSse2(const int16_t* near, const int16_t* delayedFar, int32_t peak, double ratio)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128d r = _mm_set1_pd(ratio);
    __m128i carry = _mm_set1_epi16(static_cast<int16_t>(peak));
    int32_t count = 0;
    for (int32_t i = 0; i < kBlockLength; i += 8) {
        __m128i far = _mm_loadu_si128(reinterpret_cast<const __m128i*>(delayedFar + 72 - i));
        far = _mm_shuffle_epi32(far, 0x1B);
        far = _mm_shufflehi_epi16(_mm_shufflelo_epi16(far, 0xB1), 0xB1);
        __m128i running = _mm_max_epi16(far, _mm_subs_epi16(zero, far));  // -32768 becomes 32767
        running = _mm_max_epi16(running, _mm_slli_si128(running, 2));
        running = _mm_max_epi16(running, _mm_slli_si128(running, 4));
        running = _mm_max_epi16(running, _mm_slli_si128(running, 8));
        running = _mm_max_epi16(running, carry);
        carry = _mm_unpackhi_epi64(_mm_shufflehi_epi16(running, 0xFF), _mm_shufflehi_epi16(running, 0xFF));

        const __m128i nearEight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(near + i));
        for (int32_t half = 0; half < 2; ++half) {
            const __m128i p = half ? _mm_unpackhi_epi16(running, zero) : _mm_unpacklo_epi16(running, zero);
            const __m128i n = half ? _mm_unpackhi_epi16(nearEight, zero) : _mm_unpacklo_epi16(nearEight, zero);
            const __m128i peakSquares = _mm_madd_epi16(p, p);  // p x p + 0 x 0, at most 2^30
            const __m128i nearSquares = _mm_madd_epi16(n, n);
            for (int32_t pair = 0; pair < 2; ++pair) {
                const __m128i ps = pair ? _mm_srli_si128(peakSquares, 8) : peakSquares;
                const __m128i ns = pair ? _mm_srli_si128(nearSquares, 8) : nearSquares;
                const __m128d reference = _mm_mul_pd(_mm_cvtepi32_pd(ps), r);
                const int loud = _mm_movemask_pd(_mm_cmplt_pd(reference, _mm_cvtepi32_pd(ns)));
                count += (loud & 1) + (loud >> 1);
            }
        }
    }
    return count;
}
#endif

#if defined(__ARM_NEON) && defined(__aarch64__)
// CountLoudPlain, eight samples at a time, as the SSE2 form: each load of eight far-end entries
// reversed into sample order, the running peak as three shifted maxima within the eight and the carry
// from the samples before, the squares exact in 32 bits, products and comparisons in double, two to a
// register. A true comparison is all ones, -1 as an integer, so subtracting it counts the sample.
int32_t CountLoudNeon(const int16_t* near, const int16_t* delayedFar, int32_t peak, double ratio)
{
    const int16x8_t zero = vdupq_n_s16(0);
    const float64x2_t r = vdupq_n_f64(ratio);
    int16x8_t carry = vdupq_n_s16(static_cast<int16_t>(peak));
    int64x2_t count = vdupq_n_s64(0);
    auto countPairs = [&](int32x4_t peaks, int32x4_t nearSquares) {
        const int32x4_t peakSquares = vmulq_s32(peaks, peaks);  // at most 32767^2
        for (int32_t half = 0; half < 2; ++half) {
            const int32x2_t ps = half ? vget_high_s32(peakSquares) : vget_low_s32(peakSquares);
            const int32x2_t ns = half ? vget_high_s32(nearSquares) : vget_low_s32(nearSquares);
            const float64x2_t reference = vmulq_f64(vcvtq_f64_s64(vmovl_s32(ps)), r);
            count = vsubq_s64(count, vreinterpretq_s64_u64(vcltq_f64(reference, vcvtq_f64_s64(vmovl_s32(ns)))));
        }
    };
    for (int32_t i = 0; i < kBlockLength; i += 8) {
        int16x8_t far = vrev64q_s16(vld1q_s16(delayedFar + 72 - i));
        far = vextq_s16(far, far, 4);                  // entries 79 - i down to 72 - i
        int16x8_t running = vqabsq_s16(far);            // -32768 becomes 32767
        running = vmaxq_s16(running, vextq_s16(zero, running, 7));
        running = vmaxq_s16(running, vextq_s16(zero, running, 6));
        running = vmaxq_s16(running, vextq_s16(zero, running, 4));
        running = vmaxq_s16(running, carry);
        carry = vdupq_laneq_s16(running, 7);

        const int16x8_t nearEight = vld1q_s16(near + i);
        countPairs(vmovl_s16(vget_low_s16(running)), vmull_s16(vget_low_s16(nearEight), vget_low_s16(nearEight)));
        countPairs(vmovl_s16(vget_high_s16(running)), vmull_high_s16(nearEight, nearEight));
    }
    return static_cast<int32_t>(vgetq_lane_s64(count, 0) + vgetq_lane_s64(count, 1));
}
#endif

// The plain count: near-end samples whose power exceeds the running far-end peak power times the
// ratio. delayedFar is the far-end history at the delay, so sample i meets entry 79 - i.
int32_t CountLoudPlain(const int16_t* near, const int16_t* delayedFar, int32_t peak, double ratio)
{
    int32_t count = 0;
    for (int32_t i = 0; i < kBlockLength; ++i) {
        // The reference rises through the block with the delayed far end; it is never reset per sample.
        const int32_t x = Magnitude(delayedFar[79 - i]);
        if (x > peak)
            peak = x;
        const int32_t nearSquare = static_cast<int32_t>(near[i]) * near[i];
        const double reference = static_cast<double>(peak * peak) * ratio;
        if (reference < nearSquare)
            count += 1;
    }
    return count;
}

static int32_t CountLoudNearSamples(const int16_t* near, const int16_t* farHistory16, int16_t farDelay,
                                    const PeakDetector& peak)
{
    const int32_t pos = farDelay / kBlockLength;
    const int32_t largest = BlockMax16(peak.peaks + pos, kPeakBlocksCompared);
    return Kernels().countLoud(near, farHistory16 + farDelay, largest, peak.thresholdFactor);
}

void UpdatePeakDetector(const int16_t* far, const int16_t* near, const int16_t* farHistory16, int16_t farDelay,
                        int32_t rateFactor, PeakDetector& peak)
{
    const int32_t count = CountLoudNearSamples(near, farHistory16, farDelay, peak);
    if (count > 5 * rateFactor) {
        peak.doubleTalk = 1;
        peak.doubleTalkHold = static_cast<int16_t>(8 * rateFactor);
    } else if (peak.doubleTalkHold > 0) {
        peak.doubleTalkHold = static_cast<int16_t>(peak.doubleTalkHold - 1);
        peak.doubleTalk = 1;
    } else {
        peak.doubleTalk = 0;
        peak.doubleTalkHold = 0;
    }

    // The block's own peak joins the history only after its test.
    int16_t* peaks = peak.peaks;
    memmove(peaks + 1, peaks, sizeof(int16_t) * (kPeakHistoryLength - 1));
    peaks[0] = BlockMaxAbs16(far, kBlockLength);
}

void UpdatePeakThreshold(int32_t adaptCount, int32_t rateFactor, const LevelTrackers& lv, PeakDetector& peak)
{
    const int32_t rf = rateFactor;
    if (adaptCount > 1600) {
        if (peak.thresholdCycle < 1000 * rf) {
            peak.thresholdFactor = static_cast<float>(static_cast<double>(lv.filterEnergy) * 5.0119f);
        } else {
            // The last part of every cycle raises the bar twentyfold.
            peak.thresholdFactor = static_cast<float>(static_cast<double>(lv.filterEnergy) * 100.0);
            if (peak.thresholdCycle > 1099 * rf)
                peak.thresholdCycle = 0;
        }
        peak.thresholdMatured = 1;
        peak.thresholdCycle += 1;
    } else if (peak.thresholdMatured == 1) {
        peak.thresholdFactor = static_cast<float>(static_cast<double>(lv.filterEnergy) * 5.0119f);
    } else {
        const double fn = lv.farNoiseFloor;
        if (4.0 * fn < lv.nearNoiseFloor)
            peak.thresholdFactor = 10.0f;
        else if (fn * 1.2589f < lv.nearNoiseFloor)
            peak.thresholdFactor = 4.0f;
        else
            peak.thresholdFactor = 0.5f;
    }
}
