#include "output/comfort_noise_synthesis.h"

#include <cmath>
#include <mutex>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dsp/block_stats.h"
#include "dsp/portable_math.h"
#include "dsp/processor_level.h"

static constexpr int32_t kModelOrder = 8;
static constexpr int32_t kNoiseBlockLength = 80;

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
// several steps, so all access goes through the one lock.
using SharedGaussianCache = GaussianCache;
static SharedGaussianCache sharedGaussianCache = {0.0f, 0.0f, 0};
static std::mutex sharedGaussianMutex;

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
    return selectedNoiseSource ? selectedNoiseSource->cache : sharedGaussianCache;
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

// PolarFactor of n pairs; two at a time where the packed forms exist (the same correctly rounded
// product, quotient and root).
static void PolarFactors(const double* s, const double* logS, double* factors, int32_t n)
{
    int32_t k = 0;
#if defined(__SSE2__)
    if (ProcessorLevelAtLeast(ProcessorLevel::Sse2)) {
        const __m128d minusTwo = _mm_set1_pd(-2.0);
        for (; k + 2 <= n; k += 2) {
            const __m128d quotient = _mm_div_pd(_mm_mul_pd(minusTwo, _mm_loadu_pd(logS + k)), _mm_loadu_pd(s + k));
            _mm_storeu_pd(factors + k, _mm_sqrt_pd(quotient));
        }
    }
#endif
    for (; k < n; ++k)
        factors[k] = PolarFactor(s[k], logS[k]);
}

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
    const std::lock_guard<std::mutex> lock(sharedGaussianMutex);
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
        PolarFactors(squares, logs, factors, count);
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
        const std::lock_guard<std::mutex> lock(sharedGaussianMutex);
        FillOddCountLocked(x, n);
        return;
    }
    float lastFactor = 0.0f, lastValue = 0.0f;
    FillFromPairs(x, n / 2, lastFactor, lastValue);
    int32_t hadPending;
    float pendingFactor, pendingValue;
    {
        const std::lock_guard<std::mutex> lock(sharedGaussianMutex);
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
static void SeededGaussians(float mean, float sigma, int32_t* seed, double* values, int32_t n)
{
    constexpr int32_t kMost = 8;
    alignas(64) double arguments[kMost], logs[kMost], angles[kMost], sines[kMost];
    for (int32_t i = 0; i < n; ++i) {
        arguments[i] = SeededRadiusArgument(SeedNext(seed));
        angles[i] = SeededAngle(SeedNext(seed));
    }
    NaturalLogs(arguments, logs, n);
    Sines(angles, sines, n);
    for (int32_t i = 0; i < n; ++i)
        values[i] = SeededValue(mean, sigma, logs[i], sines[i]);
}

void ReflectionToPredictor(const float* k, float* a, int32_t order)
{
    if (order < 1 || order > kModelOrder) {
        if (order == 0)
            a[0] = 1.0f;
        return;
    }
    float t[kModelOrder + 1] = {};  // entries above the current stage stay 0
    a[0] = 1.0f;
    a[1] = k[0];
    for (int32_t i = 1; i <= order - 1; ++i) {
        t[0] = 1.0f;
        for (int32_t j = 1; j <= i; ++j)
            t[j] = static_cast<float>(a[j] + static_cast<double>(k[i]) * a[i + 1 - j]);
        t[i + 1] = k[i];
        for (int32_t j = 0; j <= order; ++j)
            a[j] = t[j];
    }
}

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

// The first m whose output in h is not ModelOrderOutput of the outputs before it, or n.
static int32_t FirstDisagreement(const double* a, const float* x, int32_t n, const float* h)
{
    int32_t m = 0;
#if defined(__SSE2__)
    if (ProcessorLevelAtLeast(ProcessorLevel::Sse2)) {
        // Two outputs at a time, from the outputs widened once.
        double wide[kModelOrder + kSynthesisChunk];
        for (int32_t i = 0; i < kModelOrder + n; ++i)
            wide[i] = h[i];
        for (; m + 2 <= n; m += 2) {
            __m128d acc = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(x + m))));
            for (int32_t j = 1; j <= kModelOrder; ++j)
                acc = _mm_sub_pd(acc, _mm_mul_pd(_mm_set1_pd(a[j]), _mm_loadu_pd(wide + kModelOrder + m - j)));
            const __m128i formed = _mm_castps_si128(_mm_cvtpd_ps(acc));
            const __m128i held = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(h + kModelOrder + m));
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(formed, held)) != 0xFFFF) [[unlikely]]
                break;
        }
    }
#endif
    for (; m < n; ++m)
        if (FloatBits(ModelOrderOutput(a, x[m], h + m)) != FloatBits(h[kModelOrder + m]))
            return m;
    return n;
}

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
    const int32_t first = FirstDisagreement(a, x, n, h);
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

static float LimitCoefficient(double c)
{
    const float bound = 0.99f;
    if (c > bound)
        return bound;
    if (c < -bound)
        return -bound;
    return static_cast<float>(c);
}

void ComfortNoiseSynthesise(ComfortNoiseState& cn, float* out)
{
    // One smoothed random walk through the eight coefficients, carried on from block to block.
    double draws[kModelOrder];
    SeededGaussians(0.0f, 0.02f, &cn.noiseSeed, draws, kModelOrder);
    float c[kModelOrder];
    for (int32_t i = 0; i < kModelOrder; ++i) {
        const double g = draws[i];
        const double rho = cn.jitterSmoothing;
        cn.jitterState = static_cast<float>((1.0 - rho) * g + rho * cn.jitterState);
        c[i] = LimitCoefficient(static_cast<double>(cn.reflectionModel[i]) + cn.jitterState);
    }
    ReflectionToPredictor(c, cn.predictor, kModelOrder);

    alignas(64) float x[kNoiseBlockLength];  // the energy reads it eight at a time
    FillSharedGaussian(x, kNoiseBlockLength);

    // Above zero the gain is monotonic in the energy, and a zero sum is zero in any order.
    const float gain = EnergyThrough(x, kNoiseBlockLength, [&](double energy) {
        const double rms = std::sqrt(energy * 0.0125f);
        return rms > 0.0 ? static_cast<float>(cn.noiseLevel / rms) : 0.0f;
    });

    double h = SeededGaussian(0.0f, 0.01f, &cn.noiseSeed);
    if (h > 0.2)
        h = 0.2;
    else if (h < -0.2)
        h = -0.2;
    for (int32_t n = 0; n < kNoiseBlockLength; ++n)
        x[n] = static_cast<float>((1.0 + h) * gain * x[n]);

    AllPoleSynthesis(cn.predictor, kModelOrder, x, kNoiseBlockLength, cn.synthMemory, out);
}
