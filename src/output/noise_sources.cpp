// The two sources of the comfort noise's randomness: the shared Gaussian (the polar method on a
// per-thread uniform generator, its pending second value cached process-wide under one lock, or in a
// private NoiseSource) that excites the synthesis, and the seeded Gaussian (Box-Muller on an
// instance's own seed) that perturbs the model.
#include "output/noise_sources.h"

#include <cmath>
#include <mutex>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "dsp/kernel_map.h"
#include "dsp/portable_math.h"
#include "output/output_forms.h"

// The two transcendental functions of the noise generators, called from these places only. They are
// our own correctly rounded ones: C runtimes differ in the last bit for some arguments, and the noise
// must be the same on every platform.
static double NaturalLog(double x) { return PortableLog(x); }
static void NaturalLogs(const double* x, double* result, int32_t n) { PortableLogMany(x, result, n); }
static double Sine(double x) { return PortableSine(x); }
static void Sines(const double* x, double* result, int32_t n) { PortableSineMany(x, result, n); }

// State of the uniform source behind the shared Gaussian (a linear congruential generator, stepped in
// DrawPolarPairs): one per thread, never reseeded, so every thread starts the same sequence.
static thread_local uint32_t noiseRandState = 1;

// Process-wide cache of the polar method, shared by every instance. Its fields are read and written in
// several steps, so all access goes through the one lock. Every thread's comfort noise writes both, so
// they sit alone on a pair of cache lines (processors fetch lines in pairs): beside the processor level
// or anything else every stage reads, each write would take that line from the other threads.
using SharedGaussianCache = GaussianCache;
namespace {
struct alignas(128) SharedGaussianState {
    std::mutex mutex;
    SharedGaussianCache cache = {0.0f, 0.0f, 0};
};
}  // namespace
static SharedGaussianState sharedGaussian;
static_assert(sizeof(SharedGaussianState) == 128);

// A private source selected for the calling thread (SelectNoiseSource), or null. Its generator and
// cache stand in for the thread's and the shared one; the lock, which it does not need, is kept so
// that both kinds take the same path.
static thread_local NoiseSource* selectedNoiseSource = nullptr;

void NoiseSourceInit(NoiseSource& source) { source = NoiseSource{1, {0.0f, 0.0f, 0}}; }

NoiseSource* SelectNoiseSource(NoiseSource* source)
{
    NoiseSource* const previous = selectedNoiseSource;
    selectedNoiseSource = source;
    return previous;
}

static uint32_t& CurrentRandState() { return selectedNoiseSource ? selectedNoiseSource->randState : noiseRandState; }
static SharedGaussianCache& CurrentCache()
{
    return selectedNoiseSource ? selectedNoiseSource->cache : sharedGaussian.cache;
}

// One accepted pair of the polar method: the two uniforms, as floats, and their squared radius.
namespace {
struct PolarPair {
    float p;
    float v;
    double s;
};
}  // namespace


// count accepted pairs of the polar method in a row: two uniforms at a time from the generator until
// their squared radius is below 1. A rejected candidate is written and then overwritten, so the only
// branch left is the loop's own: one on the uniforms would be mispredicted about once in five pairs.
static void DrawPolarPairs(PolarPair* pairs, double* squares, int32_t count)
{
    const double c = 3.0518509447574615e-05;  // 1/32767 in single precision
    uint32_t& randState = CurrentRandState();
    uint32_t state = randState;
    int32_t k = 0;
    while (k < count) {
        state = state * 214013u + 2531011u;
        const int32_t u1 = static_cast<int32_t>((state >> 16) & 0x7FFF);
        state = state * 214013u + 2531011u;
        const int32_t u2 = static_cast<int32_t>((state >> 16) & 0x7FFF);
        PolarPair& pair = pairs[k];
        pair.p = static_cast<float>(2.0 * u1 * c - 1.0);
        pair.v = static_cast<float>(2.0 * u2 * c - 1.0);
        pair.s = static_cast<double>(pair.p) * pair.p + static_cast<double>(pair.v) * pair.v;
        squares[k] = pair.s;
        k += pair.s < 1.0 ? 1 : 0;
    }
    randState = state;
}

static PolarPair DrawPolarPair()
{
    PolarPair pair;
    double s;
    DrawPolarPairs(&pair, &s, 1);
    return pair;
}

static double PolarFactor(double s, double logS) { return std::sqrt(-2.0 * logS / s); }

// PolarFactor of n pairs.
void PolarFactorsPlain(const double* s, const double* logS, double* factors, int32_t n)
{
    for (int32_t k = 0; k < n; ++k)
        factors[k] = PolarFactor(s[k], logS[k]);
}

#if defined(__SSE2__)
// Two at a time: the same correctly rounded product, quotient and root.
void PolarFactorsSse2(const double* s, const double* logS, double* factors, int32_t n)
{
    const __m128d minusTwo = _mm_set1_pd(-2.0);
    int32_t k = 0;
    for (; k + 2 <= n; k += 2) {
        const __m128d quotient = _mm_div_pd(_mm_mul_pd(minusTwo, _mm_loadu_pd(logS + k)), _mm_loadu_pd(s + k));
        _mm_storeu_pd(factors + k, _mm_sqrt_pd(quotient));
    }
    for (; k < n; ++k)
        factors[k] = PolarFactor(s[k], logS[k]);
}
#endif

#if defined(__ARM_NEON) && defined(__aarch64__)
// Two at a time: the same correctly rounded product, quotient and root.
void PolarFactorsNeon(const double* s, const double* logS, double* factors, int32_t n)
{
    const float64x2_t minusTwo = vdupq_n_f64(-2.0);
    int32_t k = 0;
    for (; k + 2 <= n; k += 2)
        vst1q_f64(factors + k, vsqrtq_f64(vdivq_f64(vmulq_f64(minusTwo, vld1q_f64(logS + k)), vld1q_f64(s + k))));
    for (; k < n; ++k)
        factors[k] = PolarFactor(s[k], logS[k]);
}
#endif

static double SharedGaussianLocked()
{
    SharedGaussianCache& cache = CurrentCache();
    double result;
    if (cache.hasCached == 1) {
        result = static_cast<double>(cache.cachedFactor) * cache.cachedValue;
    } else {
        const PolarPair pair = DrawPolarPair();
        const double f = PolarFactor(pair.s, NaturalLog(pair.s));
        cache.cachedValue = pair.v;
        cache.cachedFactor = static_cast<float>(f);
        result = f * pair.p;
    }
    cache.hasCached = 1 - cache.hasCached;
    return result;
}

double SharedGaussian()
{
    const std::lock_guard<std::mutex> lock(sharedGaussian.mutex);
    return SharedGaussianLocked();
}

// x[2k] and x[2k + 1] from the next pairs of this thread's generator, as a fill that found no value
// pending gives them; the last pair is returned for the cache. The pairs are drawn first (the uniform
// generator is the only chain between them) and their factors formed afterwards, so that the
// logarithms, divisions and roots of different pairs overlap instead of waiting on each other.
static void FillFromPairs(float* x, int32_t pairCount, float& lastFactor, float& lastValue)
{
    constexpr int32_t kBatch = 32;
    PolarPair pairs[kBatch];
    // Aligned to cache lines: the vector logarithm reads and writes them four at a time.
    alignas(64) double squares[kBatch], logs[kBatch], factors[kBatch];
    for (int32_t done = 0; done < pairCount;) {
        const int32_t count = pairCount - done < kBatch ? pairCount - done : kBatch;
        DrawPolarPairs(pairs, squares, count);
        NaturalLogs(squares, logs, count);
        Kernels().polarFactors(squares, logs, factors, count);
        for (int32_t k = 0; k < count; ++k, ++done) {
            const float factor = static_cast<float>(factors[k]);
            x[2 * done] = static_cast<float>(factors[k] * pairs[k].p);
            x[2 * done + 1] = static_cast<float>(static_cast<double>(factor) * pairs[k].v);
            lastFactor = factor;
            lastValue = pairs[k].v;
        }
    }
}

// n calls of SharedGaussian in a row for an odd n, whose pairs depend on whether a value is pending,
// so the whole fill holds the lock.
static void FillOddCountLocked(float* x, int32_t n)
{
    SharedGaussianCache& cache = CurrentCache();
    int32_t i = 0;
    if (cache.hasCached == 1) {
        x[i++] = static_cast<float>(static_cast<double>(cache.cachedFactor) * cache.cachedValue);
        cache.hasCached = 0;
    }
    const int32_t pairCount = (n - i + 1) / 2;
    float pending[2];
    for (int32_t k = 0; k < pairCount; ++k) {
        float* values = i + 2 <= n ? x + i : pending;
        FillFromPairs(values, 1, cache.cachedFactor, cache.cachedValue);
        if (values == pending) {
            x[i++] = pending[0];
            cache.hasCached = 1;
        } else {
            i += 2;
        }
    }
}

// The same values as n calls of SharedGaussian in a row. For an even n the fill takes n / 2 pairs
// whatever the cache holds, and the pairs come from this thread's own generator, so they are drawn
// without the lock; under it the fill only swaps its last pair into the cache. A pending value then
// comes first and shifts the rest by one, and the last value is the one the cache keeps.
void FillSharedGaussian(float* x, int32_t n)
{
    if (n < 1)
        return;
    if (n % 2 == 1) {
        const std::lock_guard<std::mutex> lock(sharedGaussian.mutex);
        FillOddCountLocked(x, n);
        return;
    }
    float lastFactor = 0.0f, lastValue = 0.0f;
    FillFromPairs(x, n / 2, lastFactor, lastValue);
    int32_t hadPending;
    float pendingFactor, pendingValue;
    {
        const std::lock_guard<std::mutex> lock(sharedGaussian.mutex);
        SharedGaussianCache& cache = CurrentCache();
        hadPending = cache.hasCached;
        pendingFactor = cache.cachedFactor;
        pendingValue = cache.cachedValue;
        cache.cachedFactor = lastFactor;
        cache.cachedValue = lastValue;
    }
    if (hadPending == 1) {
        memmove(x + 1, x, sizeof(float) * (n - 1));
        x[0] = static_cast<float>(static_cast<double>(pendingFactor) * pendingValue);
    }
}

int32_t SeedNext(int32_t* seed)
{
    const uint32_t next = (static_cast<uint32_t>(*seed) * 69069u + 1u) & 0x7FFFFFFFu;
    *seed = static_cast<int32_t>(next);
    return *seed;
}

// Sine branch of Box-Muller; the cosine is never formed, so each value costs two seed steps.
static double SeededRadiusArgument(int32_t u1) { return (u1 + 0.5) * 0x1p-31; }  // the 0.5 keeps it above 0
static double SeededAngle(int32_t u2) { return u2 * 2.9258361585438252e-09; }     // 2 pi / 2^31
static double SeededValue(float mean, float sigma, double logU1, double sine)
{
    const double r = std::sqrt(-2.0 * logU1);
    return mean + sigma * r * sine;
}

double SeededGaussian(float mean, float sigma, int32_t* seed)
{
    const int32_t u1 = SeedNext(seed);
    const double logU1 = NaturalLog(SeededRadiusArgument(u1));
    const int32_t u2 = SeedNext(seed);
    return SeededValue(mean, sigma, logU1, Sine(SeededAngle(u2)));
}

// n values of SeededGaussian in a row, with their logarithms and sines taken together.
void SeededGaussians(float mean, float sigma, int32_t* seed, double* values, int32_t n)
{
    // Eight at a time (the model's order, so one round per block); each value takes its two seed steps
    // in turn, so the rounds give what one long run would.
    constexpr int32_t kMost = 8;
    for (int32_t start = 0; start < n; start += kMost) {
        const int32_t count = n - start < kMost ? n - start : kMost;
        alignas(64) double arguments[kMost] = {}, logs[kMost], angles[kMost] = {}, sines[kMost];
        for (int32_t i = 0; i < count; ++i) {
            arguments[i] = SeededRadiusArgument(SeedNext(seed));
            angles[i] = SeededAngle(SeedNext(seed));
        }
        NaturalLogs(arguments, logs, count);
        Sines(angles, sines, count);
        for (int32_t i = 0; i < count; ++i)
            values[start + i] = SeededValue(mean, sigma, logs[i], sines[i]);
    }
}
