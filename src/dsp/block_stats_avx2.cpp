// AVX2 forms of block statistics: exact integer square sums and float extrema, whose results cannot
// depend on the order of the work, and the interleaved float energy in its own lanes and tree.
// block_stats.cpp calls them only on a processor with AVX2.
#if !defined(__AVX2__) || !defined(__FMA__)
#error "block_stats_avx2.cpp is built with -mavx2 -mfma"
#endif
#include <immintrin.h>
#include <stdint.h>

#include "dsp/block_stats.h"
#include "dsp/block_stats_forms.h"

// BlockEnergyFInterleaved's lanes, four squares to a register and two registers, and its pair tree.
double EnergyFInterleavedAvx2(const float* x, int32_t n)
{
    __m256d low = _mm256_setzero_pd(), high = low;
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(x + i)), b = _mm256_cvtps_pd(_mm_loadu_ps(x + i + 4));
        low = _mm256_add_pd(low, _mm256_mul_pd(a, a));
        high = _mm256_add_pd(high, _mm256_mul_pd(b, b));
    }
    double lane[8];
    _mm256_storeu_pd(lane, low);
    _mm256_storeu_pd(lane + 4, high);
    for (; i < n; ++i)
        lane[i % 8] += static_cast<double>(x[i]) * x[i];
    return InterleavedLaneTree(lane);
}

// Sixteen squares at a time. A pair sum of the multiply-add is at most 2 x 2^30 = 2^31, which fits
// 32 bits read without sign; the low and high pair sums of each 64-bit lane go on into 64-bit sums.
int64_t SquareSum16Avx2(const int16_t* x, int32_t n)
{
    const __m256i lowHalf = _mm256_set1_epi64x(0xFFFFFFFFll);
    __m256i low = _mm256_setzero_si256(), high = low;
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
        const __m256i pairs = _mm256_madd_epi16(v, v);
        low = _mm256_add_epi64(low, _mm256_and_si256(pairs, lowHalf));
        high = _mm256_add_epi64(high, _mm256_srli_epi64(pairs, 32));
    }
    int64_t lane[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane), _mm256_add_epi64(low, high));
    int64_t exact = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    for (; i < n; ++i)
        exact += static_cast<int32_t>(x[i]) * x[i];
    return exact;
}

// The strict comparison lane by lane as the SSE2 form makes it, eight values to a register: a NaN
// element leaves its lane as it was (the second operand wins), and only a zero result could show the
// order of the scan, which the caller then scans again the plain way.
static inline __m256 Extreme8(__m256 value, __m256 lanes, bool largest)
{
    return largest ? _mm256_max_ps(value, lanes) : _mm256_min_ps(value, lanes);
}

static inline __m128 Extreme4(__m128 value, __m128 lanes, bool largest)
{
    return largest ? _mm_max_ps(value, lanes) : _mm_min_ps(value, lanes);
}

float ExtremeByAvx2(const float* x, int32_t n, float start, bool largest)
{
    __m256 lanes = _mm256_set1_ps(start);
    __m256 lanes1 = lanes;
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        lanes = Extreme8(_mm256_loadu_ps(x + i), lanes, largest);
        lanes1 = Extreme8(_mm256_loadu_ps(x + i + 8), lanes1, largest);
    }
    lanes = Extreme8(lanes1, lanes, largest);
    for (; i + 8 <= n; i += 8)
        lanes = Extreme8(_mm256_loadu_ps(x + i), lanes, largest);
    // The lanes fold in a tree; their values are start or elements, never NaN, so the fold gives the
    // extreme of them (a zero could come out with either sign, which the caller rescans).
    __m128 four = Extreme4(_mm256_extractf128_ps(lanes, 1), _mm256_castps256_ps128(lanes), largest);
    four = Extreme4(_mm_movehl_ps(four, four), four, largest);
    four = Extreme4(_mm_shuffle_ps(four, four, 0x55), four, largest);
    float best = _mm_cvtss_f32(four);
    for (; i < n; ++i)
        if (largest ? x[i] > best : x[i] < best)
            best = x[i];
    return best;
}
