// Searches the call families of tests/support/pinned_branch_calls.h for calls that meet a rounding
// accident, so that a pinned call can be chosen that reaches the branch handling it, also on a
// processor that lacks the form whose branch it is. The library is linked with three of its functions
// wrapped (-Wl,--wrap): each wrapper forms, in plain scalar code, the exact condition the branch
// tests, counts it, and calls the library's own function.
//   lane-7 fallback of the AVX-512 filter forms: a step float(double(q) + x * w) of lane 7 that differs
//     from the float multiply-add fmaf(x, w, q) (FilterSubBlockKernel: adapting and fixed taps apart);
//   the Levinson stop: the recursion's error no longer positive (ComfortNoiseAnalyse);
//   the all-pole fallback: the fast first pass of the model-order filter differs from the fixed
//     order (AllPoleSynthesis).
// Usage: echocancel_branch_search FAMILY RATE FROM COUNT [FRAMES] runs COUNT calls of FRAMES frames
// (default 400) from seed FROM on, FAMILY one of halfway, bumps, smooth, periodic (the families'
// other values run through a grid with the seed, or stay at SEARCH_FIXED), or fixed-check (the pinned
// fixed-tap call, which must show its accident). It prints one line per call that meets an accident,
// with how often and the first frame; SEARCH_VERBOSE adds how often each condition was formed,
// SEARCH_ODDS the expected number of all-pole accidents, SEARCH_THREADS the threads (6).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/filter/filter_kernels.h"
#include "core/filter/filter_sample.h"
#include "dsp/processor_level.h"
#include "output/comfort_noise_analysis.h"
#include "output/comfort_noise_state.h"
#include "support/pinned_branch_calls.h"

namespace {

enum Kind { kAdaptingLane7, kFixedLane7, kLevinsonStop, kAllPoleFallback, kKinds };
const char* const kKindNames[kKinds] = {"adapting-lane7", "fixed-lane7", "levinson-stop", "allpole-fallback"};

thread_local int32_t currentFrame = 0;
thread_local int32_t firstFrame[kKinds];
thread_local int64_t hits[kKinds];
thread_local int64_t watched[kKinds];  // how often each condition was formed
thread_local double allPoleOdds;  // the sum over outputs of (sum of |terms|) / |output| / 2^29

void Hit(Kind kind)
{
    if (hits[kind]++ == 0)
        firstFrame[kind] = currentFrame;
}

uint32_t Bits(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Whether lane 7 of the estimate over x and w has a step whose double-then-float rounding differs from
// one float multiply-add, the chain going on with the multiply-add's value as the vector forms' does.
bool LaneSevenDiffers(const float* x, const float* w)
{
    float q = 0.0f;
    for (int32_t j = 7; j < 512; j += 8) {
        const float fused = std::fmaf(x[j], w[j], q);
        const float reference = static_cast<float>(static_cast<double>(q) + static_cast<double>(x[j]) * w[j]);
        if (Bits(fused) != Bits(reference))
            return true;
        q = fused;
    }
    return false;
}

}  // namespace

// The wrapped functions by their mangled names, as the linker's --wrap sees them.
#define KERNEL _Z20FilterSubBlockKernelPKsPKfPffbS3_S3_PdPK14WideFarHistoryP8WideTaps
#define ANALYSE _Z19ComfortNoiseAnalyseR17ComfortNoiseStatePKfi
#define SYNTHESIS _Z16AllPoleSynthesisPKfiS0_iPfS1_
#define JOIN(a, b) a##b
#define REAL(f) JOIN(__real_, f)
#define WRAP(f) JOIN(__wrap_, f)

extern "C" {
bool REAL(KERNEL)(const int16_t* near, const float* x0, float* taps, float normalisedStep, bool adapt,
                  float* echoEstimate, float* error, double* tapEnergy, const WideFarHistory* history,
                  WideTaps* carried);
void REAL(ANALYSE)(ComfortNoiseState& cn, const float* samples, int32_t n);
void REAL(SYNTHESIS)(const float* a, int32_t order, const float* x, int32_t n, float* memory, float* y);
}

// The sub-block as FilterSubBlockKernel defines it, on a copy of the taps, with every estimate's lane 7
// checked.
extern "C" bool WRAP(KERNEL)(const int16_t* near, const float* x0, float* taps, float normalisedStep, bool adapt,
                             float* echoEstimate, float* error, double* tapEnergy, const WideFarHistory* history,
                             WideTaps* carried)
{
    float w[512];
    std::memcpy(w, taps, sizeof w);
    bool met = false;
    for (int32_t i = 0; i < 16; ++i) {
        const float* x = x0 - i;
        met = met || LaneSevenDiffers(x, w);
        float estimate, err;
        const float g = FilterSampleStep(FilterDotScalar(512, x, w), near[i], normalisedStep, estimate, err);
        if (adapt)
            FilterUpdateScalar(g, 512, x, w);
    }
    watched[adapt ? kAdaptingLane7 : kFixedLane7] += 1;
    if (met)
        Hit(adapt ? kAdaptingLane7 : kFixedLane7);
    const bool result =
        REAL(KERNEL)(near, x0, taps, normalisedStep, adapt, echoEstimate, error, tapEnergy, history, carried);
    // The copy must have followed the library's taps, or the conditions above were formed on others.
    if (result && std::memcmp(w, taps, sizeof w) != 0) {
        std::fprintf(stderr, "the simulated sub-block left other taps than the library's\n");
        std::abort();
    }
    return result;
}

// The recursion of LevinsonDurbin over the lags ComfortNoiseAnalyse forms, watching its error.
extern "C" void WRAP(ANALYSE)(ComfortNoiseState& cn, const float* samples, int32_t n)
{
    float r[9];
    Autocorrelation(samples, n, 8, r);
    if (r[0] < 1.0f)
        r[0] = 1.0f;
    float a[9] = {1.0f};
    double e = r[0];
    watched[kLevinsonStop] += 1;
    for (int32_t i = 1; i <= 8; ++i) {
        if (!(e > 0.0)) {
            Hit(kLevinsonStop);
            break;
        }
        double c = 0.0;
        for (int32_t j = 1; j < i; ++j)
            c += static_cast<double>(a[j]) * r[i - j];
        c += r[i];
        const double kappa = -c / e;
        double wj[9];
        for (int32_t j = 1; j < i; ++j)
            wj[j] = a[j] + kappa * a[i - j];
        for (int32_t j = 1; j < i; ++j)
            a[j] = static_cast<float>(wj[j]);
        a[i] = static_cast<float>(kappa);
        e = e * (1.0 - kappa * kappa);
    }
    REAL(ANALYSE)(cn, samples, n);
}

// The model-order filter's fast first pass against the fixed order, chunk by chunk as the library runs
// it; a chunk whose outputs all agree leaves the same memory either way.
extern "C" void WRAP(SYNTHESIS)(const float* a, int32_t order, const float* x, int32_t n, float* memory, float* y)
{
    if (order == 8) {
        double ad[9];
        for (int32_t j = 0; j <= 8; ++j)
            ad[j] = a[j];
        float h[8 + 80];
        std::memcpy(h, memory, sizeof(float) * 8);
        bool met = false;
        for (int32_t start = 0; start < n; start += 80) {
            const int32_t count = n - start < 80 ? n - start : 80;
            double latest = h[7];
            for (int32_t m = 0; m < count; ++m) {
                const float* past = h + m;
                double acc = x[start + m];
                for (int32_t j = 8; j >= 2; --j)
                    acc -= ad[j] * past[8 - j];
                acc -= ad[1] * latest;
                h[8 + m] = static_cast<float>(acc);
                latest = h[8 + m];
            }
            // The odds that the two orders' doubles round to different floats: how far apart they lie, in
            // units of the float's spacing.
            double fastLatest = h[7];
            for (int32_t m = 0; m < count; ++m) {
                double fast = x[start + m], fixed = x[start + m];
                for (int32_t j = 8; j >= 2; --j)
                    fast -= ad[j] * h[m + 8 - j];
                fast -= ad[1] * fastLatest;
                for (int32_t j = 1; j <= 8; ++j)
                    fixed -= ad[j] * h[m + 8 - j];
                fastLatest = h[8 + m];
                const float y = h[8 + m];
                if (y != 0.0f && std::isfinite(y))
                    allPoleOdds += std::fabs(fast - fixed) / (std::nextafter(std::fabs(y), INFINITY) - std::fabs(y));
            }
            for (int32_t m = 0; m < count && !met; ++m) {
                double acc = x[start + m];
                for (int32_t j = 1; j <= 8; ++j)
                    acc -= ad[j] * h[m + 8 - j];
                met = Bits(static_cast<float>(acc)) != Bits(h[8 + m]);
            }
            if (met)
                break;
            std::memmove(h, h + count, sizeof(float) * 8);
        }
        watched[kAllPoleFallback] += 1;
        if (met)
            Hit(kAllPoleFallback);
    }
    REAL(SYNTHESIS)(a, order, x, n, memory, y);
}

namespace {

struct SearchHost {
    int32_t frame = 0;
    int16_t out[160];
    void Result(int32_t) {}
    void Far(AECLIB* aec, const int16_t* far, int16_t length, int16_t tag) { aec->PutFarEnd(far, length, tag); }
    void Near(AECLIB* aec, const int16_t* near, int16_t length, int16_t delayMs)
    {
        currentFrame = frame++;
        aec->ProcessNearEnd(near, out, length, delayMs);
    }
};

// The pinned fixed-tap call of the lane-7 fallback (HalfwaySteps in pinned_host_calls_test.cpp), run
// again here as a check of the search: it must show its fixed-tap accident.
void FixedTapHalfwaySteps(SearchHost& host, int16_t rate)
{
    const int16_t frame = static_cast<int16_t>(rate / 100);
    const uint32_t seed = rate == 8000 ? 185 : 387;
    const int32_t extraDelay = rate == 8000 ? 7 : 15, apart = rate == 8000 ? 112 : 168;
    const int16_t newer = rate == 8000 ? 12288 : 48, older = rate == 8000 ? -19399 : -12001;
    std::vector<int16_t> far = pinned::SteadyFar(rate, 3, seed);
    const size_t learned = far.size();
    far.resize(learned + 3 * static_cast<size_t>(rate), 0);
    for (size_t t = learned + rate / 2; t + apart < far.size() - rate / 4; t += rate / 4) {
        far[t] = older;
        far[t + apart] = newer;
    }
    const size_t delay = static_cast<size_t>(60 * rate / 1000 + extraDelay);
    std::vector<int16_t> near(far.size(), 0);
    for (size_t n = delay; n < near.size(); ++n)
        near[n] = far[n - delay];
    AECLIB* aec = GetAECObject();
    aec->Init(rate);
    for (size_t f = 0; f < far.size() / frame; ++f) {
        host.Far(aec, &far[f * frame], frame, f < learned / frame ? 1 : 0);
        host.Near(aec, &near[f * frame], frame, 60);
    }
    aec->Release();
}

std::mutex printing;

void Report(const char* call)
{
    char line[512];
    int used = 0;
    const auto add = [&](const char* format, auto... values) {
        const int n = std::snprintf(line + used, sizeof line - used, format, values...);
        used = n < 0 ? used : std::min<int>(used + n, sizeof line - 1);
    };
    for (int k = 0; k < kKinds; ++k)
        if (hits[k] > 0)
            add(" %s=%lld@%d", kKindNames[k], static_cast<long long>(hits[k]), firstFrame[k]);
    if (used == 0 && !std::getenv("SEARCH_VERBOSE") && !std::getenv("SEARCH_ODDS"))
        return;
    if (std::getenv("SEARCH_VERBOSE"))
        for (int k = 0; k < kKinds; ++k)
            add(" %s formed %lld", kKindNames[k], static_cast<long long>(watched[k]));
    if (std::getenv("SEARCH_ODDS"))
        add(" allpole-odds %.3g", allPoleOdds);
    const std::lock_guard<std::mutex> lock(printing);
    std::printf("%s:%s\n", call, line);
    std::fflush(stdout);
}

void Reset()
{
    for (int k = 0; k < kKinds; ++k)
        hits[k] = 0, watched[k] = 0, firstFrame[k] = -1;
    allPoleOdds = 0.0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s halfway|bumps RATE FROM COUNT [FRAMES]\n", argv[0]);
        return 2;
    }
    const std::string family = argv[1];
    const int16_t rate = static_cast<int16_t>(std::atoi(argv[2]));
    const uint32_t from = static_cast<uint32_t>(std::atol(argv[3]));
    const uint32_t count = static_cast<uint32_t>(std::atol(argv[4]));
    const int32_t frames = argc > 5 ? std::atoi(argv[5]) : 400;
    if (family != "halfway" && family != "bumps" && family != "smooth" && family != "periodic" &&
        family != "fixed-check") {
        std::fprintf(stderr, "unknown family %s\n", family.c_str());
        return 2;
    }
    SetProcessorLevel(ProcessorLevel::Avx2Fma);  // the fastest level this machine surely has; the bits are the same
    std::atomic<uint32_t> next{from};
    const unsigned threads =
        std::getenv("SEARCH_THREADS") ? static_cast<unsigned>(std::atoi(std::getenv("SEARCH_THREADS"))) : 6;
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (uint32_t id = next++; id < from + count; id = next++) {
                // Each call on a thread of its own: the comfort noise's generator starts afresh.
                std::thread([&] {
                    Reset();
                    SearchHost host;
                    char name[160];
                    if (family == "fixed-check") {
                        FixedTapHalfwaySteps(host, rate);
                        std::snprintf(name, sizeof name, "pinned halfway steps rate=%d", rate);
                    } else if (family == "halfway") {
                        const pinned::AdaptingHalfway p{id, rate == 8000 ? 7 : 15, frames};
                        pinned::RunAdaptingHalfway(host, rate, p);
                        std::snprintf(name, sizeof name, "halfway rate=%d seed=%u extra=%d frames=%d", rate, p.seed,
                                      p.extraDelay, p.frames);
                    } else if (family == "periodic") {
                        const int32_t periods[] = {2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 32, 40, 80, 160};
                        const int32_t amplitudes[] = {100, 400, 1000, 1500};
                        const int32_t noises[] = {0, 2, 10, 50};
                        pinned::PeriodicMicrophone p{id, periods[id % 14], amplitudes[(id / 14) % 4],
                                                     noises[(id / 56) % 4], frames};
                        if (const char* fixed = std::getenv("SEARCH_FIXED"))  // "period amplitude noise"
                            std::sscanf(fixed, "%d %d %d", &p.period, &p.amplitude, &p.noise);
                        pinned::RunPeriodicMicrophone(host, rate, p);
                        std::snprintf(name, sizeof name,
                                      "periodic rate=%d seed=%u period=%d amplitude=%d noise=%d frames=%d", rate,
                                      p.seed, p.period, p.amplitude, p.noise, p.frames);
                    } else if (family == "smooth") {
                        const int32_t gains[] = {4, 16, 64, 256};
                        pinned::SmoothMicrophone p{id, static_cast<int32_t>(2 + id % 7),
                                                   static_cast<int32_t>(2 + (id / 7) % 4), gains[(id / 28) % 4],
                                                   frames};
                        if (const char* fixed =
                                std::getenv("SEARCH_FIXED"))  // "stages shift gain": the seed alone varies
                            std::sscanf(fixed, "%d %d %d", &p.stages, &p.shift, &p.gain);
                        pinned::RunSmoothMicrophone(host, rate, p);
                        std::snprintf(name, sizeof name, "smooth rate=%d seed=%u stages=%d shift=%d gain=%d frames=%d",
                                      rate, p.seed, p.stages, p.shift, p.gain, p.frames);
                    } else {
                        // The level, wander and power run through a small grid with the seed.
                        const int32_t peaks[] = {400, 800, 1200, 1600, 2400, 3200};
                        pinned::MicrophoneBumps p{id, peaks[id % 6], static_cast<int32_t>((id / 6) % 4) * 8,
                                                  static_cast<int32_t>(1 + (id / 24) % 5), frames};
                        if (const char* fixed =
                                std::getenv("SEARCH_FIXED"))  // "peak spread power": the seed alone varies
                            std::sscanf(fixed, "%d %d %d", &p.peak, &p.spread, &p.power);
                        pinned::RunMicrophoneBumps(host, rate, p);
                        std::snprintf(name, sizeof name, "bumps rate=%d seed=%u peak=%d spread=%d power=%d frames=%d",
                                      rate, p.seed, p.peak, p.spread, p.power, p.frames);
                    }
                    Report(name);
                }).join();
            }
        });
    for (std::thread& t : pool)
        t.join();
    return 0;
}
