#include "dsp/block_stats.h"

#include "dsp/block_stats_forms.h"
#include "dsp/kernel_map.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Each statistic has its plain form here, always built, and vector forms of the same bits: the SSE2 ones
// below, the others in block_stats_*.cpp; the level map (dsp/kernel_map.h) says which runs.
int64_t SquareSum16Plain(const int16_t* x, int32_t n)
{
    int64_t exact = 0;
    for (int32_t i = 0; i < n; ++i)
        exact += static_cast<int32_t>(x[i]) * x[i];
    return exact;
}

#if defined(__SSE2__)
// Eight squares at a time: the pair sums of the multiply-add are at most 2 x 2^30 = 2^31, which fits
// 32 bits read without sign, and go on widened into two 64-bit sums.
int64_t SquareSum16Sse2(const int16_t* x, int32_t n)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        const __m128i pairs = _mm_madd_epi16(v, v);
        sums = _mm_add_epi64(sums, _mm_unpacklo_epi32(pairs, zero));
        sums = _mm_add_epi64(sums, _mm_unpackhi_epi32(pairs, zero));
    }
    int64_t lane[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lane), sums);
    int64_t exact = lane[0] + lane[1];
    for (; i < n; ++i)
        exact += static_cast<int32_t>(x[i]) * x[i];
    return exact;
}

// The interleaved lanes, two to a register, over the whole groups of eight; the rest goes into the lanes
// one by one as in the plain form.
double EnergyFInterleavedSse2(const float* x, int32_t n)
{
    __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128 lo = _mm_loadu_ps(x + i), hi = _mm_loadu_ps(x + i + 4);
        const __m128d a = _mm_cvtps_pd(lo), b = _mm_cvtps_pd(_mm_movehl_ps(lo, lo));
        const __m128d c = _mm_cvtps_pd(hi), d = _mm_cvtps_pd(_mm_movehl_ps(hi, hi));
        s0 = _mm_add_pd(s0, _mm_mul_pd(a, a));
        s1 = _mm_add_pd(s1, _mm_mul_pd(b, b));
        s2 = _mm_add_pd(s2, _mm_mul_pd(c, c));
        s3 = _mm_add_pd(s3, _mm_mul_pd(d, d));
    }
    double lane[8];
    _mm_storeu_pd(lane, s0);
    _mm_storeu_pd(lane + 2, s1);
    _mm_storeu_pd(lane + 4, s2);
    _mm_storeu_pd(lane + 6, s3);
    for (; i < n; ++i)
        lane[i % 8] += static_cast<double>(x[i]) * x[i];
    return InterleavedLaneTree(lane);
}
#endif

double BlockEnergy16(const int16_t* x, int32_t n)
{
    // Every partial sum is an integer of at most n * 2^30, exact in a double while n <= 2^23: the
    // additions then round nothing, so an integer sum in any order gives the same double.
    if (n <= (1 << 23)) {
        const KernelMap& kernels = Kernels();
        if (n >= kLongBlock)
            return static_cast<double>(kernels.squareSum16Long(x, n));
        return n > 0 ? static_cast<double>(kernels.squareSum16(x, n)) : 0.0;
    }
    double sum = 0.0;
    for (int32_t i = n - 1; i >= 0; --i) {
        const int32_t square = static_cast<int32_t>(x[i]) * x[i];  // exact: at most 2^30
        sum += square;
    }
    return sum;
}

double BlockEnergyF(const float* x, int32_t n)
{
    double sum = 0.0;
    for (int32_t i = n - 1; i >= 0; --i)
        sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

double EnergyFInterleavedPlain(const float* x, int32_t n)
{
    double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int32_t i = 0; i < n; ++i)
        lane[i % 8] += static_cast<double>(x[i]) * x[i];
    return InterleavedLaneTree(lane);
}

double BlockEnergyFInterleaved(const float* x, int32_t n)
{
    const KernelMap& kernels = Kernels();
    return n >= kLongBlock ? kernels.energyFInterleavedLong(x, n) : kernels.energyFInterleaved(x, n);
}

int16_t BlockMax16(const int16_t* x, int16_t n)
{
    int16_t best = -32768;
    for (int32_t i = n - 1; i >= 0; --i)
        if (x[i] > best)
            best = x[i];
    return best;
}

#if defined(__SSE2__)
// The strict comparison lane by lane, four values at a time; the floats compare as their doubles do.
// Equal values are the same bits except +0 and -0, so only a zero result could show the order of the
// scan: the caller then scans again the plain way. A NaN element leaves its lane as it was (the second
// operand wins), so no lane ever holds one, and four independent sets of lanes merge the same way.
static inline __m128 Extreme4(__m128 value, __m128 lanes, bool largest)
{
    return largest ? _mm_max_ps(value, lanes) : _mm_min_ps(value, lanes);
}

float ExtremeBySse2(const float* x, int32_t n, float start, bool largest)
{
    __m128 lanes = _mm_set1_ps(start);
    __m128 lanes1 = lanes, lanes2 = lanes, lanes3 = lanes;
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        lanes = Extreme4(_mm_loadu_ps(x + i), lanes, largest);
        lanes1 = Extreme4(_mm_loadu_ps(x + i + 4), lanes1, largest);
        lanes2 = Extreme4(_mm_loadu_ps(x + i + 8), lanes2, largest);
        lanes3 = Extreme4(_mm_loadu_ps(x + i + 12), lanes3, largest);
    }
    lanes = Extreme4(Extreme4(lanes1, lanes, largest), Extreme4(lanes3, lanes2, largest), largest);
    for (; i + 4 <= n; i += 4)
        lanes = Extreme4(_mm_loadu_ps(x + i), lanes, largest);
    float lane[4];
    _mm_storeu_ps(lane, lanes);
    float best = start;
    for (int32_t k = 0; k < 4; ++k)
        if (largest ? lane[k] > best : lane[k] < best)
            best = lane[k];
    for (; i < n; ++i)
        if (largest ? x[i] > best : x[i] < best)
            best = x[i];
    return best;
}
#endif

// The vector scan of the level in force, or false where it has none. Only a nonzero result is taken: a
// zero could carry the sign that the other order of the scan would not have found.
static bool VectorExtreme(const float* x, int16_t n, float start, bool largest, float& best)
{
    const KernelMap& kernels = Kernels();
    if (!kernels.extremeF)
        return false;
    best = kernels.extremeF(x, n, start, largest);
    return best != 0.0f;
}

double BlockMaxF(const float* x, int16_t n)
{
    float vectorBest;
    if (n >= 16 && VectorExtreme(x, n, -0x1p63f, true, vectorBest))
        return vectorBest;
    double best = -9223372036854775808.0;  // -2^63
    for (int32_t i = n - 1; i >= 0; --i)
        if (x[i] > best)
            best = x[i];
    return best;
}

#if defined(__SSE2__)
// Eight magnitudes at a time over the whole groups of eight: max(x, 0 - x) with the negation saturated,
// which takes -32768 to 32767 as the plain form does; the largest is the same in any order.
int16_t MaxAbs16Sse2(const int16_t* x, int32_t n)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i largest = zero;
    for (int32_t i = 0; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        largest = _mm_max_epi16(largest, _mm_max_epi16(v, _mm_subs_epi16(zero, v)));
    }
    largest = _mm_max_epi16(largest, _mm_shuffle_epi32(largest, 0x4E));
    largest = _mm_max_epi16(largest, _mm_shuffle_epi32(largest, 0xB1));
    largest = _mm_max_epi16(largest, _mm_shufflelo_epi16(largest, 0xB1));
    return static_cast<int16_t>(_mm_cvtsi128_si32(largest));
}
#endif

int16_t BlockMaxAbs16(const int16_t* x, int16_t n)
{
    int16_t best = 0;
    const KernelMap& kernels = Kernels();
    if (n >= 8 && kernels.maxAbs16Whole) {
        const int16_t whole = static_cast<int16_t>(n & ~7);
        best = kernels.maxAbs16Whole(x, whole);
        x += whole;
        n = static_cast<int16_t>(n - whole);
    }
    for (int32_t i = n - 1; i >= 0; --i) {
        const int16_t magnitude = x[i] == -32768 ? int16_t(32767) : static_cast<int16_t>(x[i] < 0 ? -x[i] : x[i]);
        if (magnitude > best)
            best = magnitude;
    }
    return best;
}

double BlockMinF(const float* x, int16_t n)
{
    float vectorBest;
    if (n >= 16 && VectorExtreme(x, n, 0x1p63f, false, vectorBest))
        return vectorBest;
    double best = 9223372036854775808.0;  // +2^63: an empty window
    for (int32_t i = n - 1; i >= 0; --i)
        if (x[i] < best)
            best = x[i];
    return best;
}

void Fill32(void* words, uint32_t value, int32_t n)
{
    unsigned char* bytes = static_cast<unsigned char*>(words);
    for (int32_t i = n - 1; i >= 0; --i)
        memcpy(bytes + 4 * i, &value, 4);
}

void Fill16(int16_t* words, int16_t value, int32_t n)
{
    for (int32_t i = n - 1; i >= 0; --i)
        words[i] = value;
}
