// Chooses the filter kernels once per process. The vector forms are built only where the compiler
// can target them (ECHOCANCEL_SSE2_KERNELS, ECHOCANCEL_AVX2_KERNELS) and used only where the
// processor runs them.
#include <atomic>

#include "core/filter_kernels.h"

// Routes dot products, tap updates and whole sub-blocks to the form named by one process-wide
// atomic. It starts as the widest form that is both compiled in and supported by the processor,
// and SetFilterKernel can replace it with another available one. The dispatchers read it on entry,
// so a change takes effect from the next call. PrepareWideFarHistory and FilterSubBlockKernel do
// their work only for AVX2; otherwise they return false and leave it to the caller.
double FilterDotSse2(int32_t n, const float* x, const float* w);
void FilterUpdateSse2(float g, int32_t n, const float* x, float* w);
double FilterDotAvx2(int32_t n, const float* x, const float* w);
void FilterUpdateAvx2(float g, int32_t n, const float* x, float* w);
double FilterUpdateDotAvx2(float g, int32_t n, const float* x, float* w, const float* xNext);
void FilterSubBlockAvx2(const int16_t* near, const float* x0, float* taps, float normalisedStep, bool adapt,
                        float* echoEstimate, float* error, double* tapEnergy, const double* window,
                        WideTaps* carried);
void WidenAvx2(const float* x, int32_t n, double* wide);

static bool ProcessorRuns(FilterKernel kernel)
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // Fills in the data the queries below read. A static initialiser may get here before the
    // runtime's own constructor has done so, and repeating the call is harmless.
    __builtin_cpu_init();
    if (kernel == FilterKernel::Sse2)
        return __builtin_cpu_supports("sse2");
    // The AVX2 kernels also use fused multiply-add, a separate processor feature, so both have to
    // be present.
    if (kernel == FilterKernel::Avx2)
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
    // Other compilers and processors come straight here and admit only the scalar form, even where
    // vector forms are compiled in.
    return kernel == FilterKernel::Scalar;
}

bool FilterKernelAvailable(FilterKernel kernel)
{
    switch (kernel) {
    case FilterKernel::Scalar:
        return true;
    case FilterKernel::Sse2:
#if defined(ECHOCANCEL_SSE2_KERNELS)
        return ProcessorRuns(kernel);
#else
        return false;
#endif
    case FilterKernel::Avx2:
#if defined(ECHOCANCEL_AVX2_KERNELS)
        return ProcessorRuns(kernel);
#else
        return false;
#endif
    }
    // Reached by a value that no case names; SetFilterKernel then refuses it.
    return false;
}

FilterKernel DefaultFilterKernel()
{
    // Tried from the widest form down: a processor with AVX2 but no FMA fails the first test and
    // gets Sse2 where that is built.
    static const FilterKernel best = FilterKernelAvailable(FilterKernel::Avx2)   ? FilterKernel::Avx2
                                     : FilterKernelAvailable(FilterKernel::Sse2) ? FilterKernel::Sse2
                                                                                 : FilterKernel::Scalar;
    return best;
}

// The choice in force; initialised on first use, which the language makes thread-safe.
static std::atomic<FilterKernel>& Chosen()
{
    static std::atomic<FilterKernel> chosen{DefaultFilterKernel()};
    return chosen;
}

bool SetFilterKernel(FilterKernel kernel)
{
    // Checked before the store because the dispatchers do not ask the processor again; a refused
    // kernel leaves the earlier choice in force.
    if (!FilterKernelAvailable(kernel))
        return false;
    // Relaxed order is enough, since no other data is published through this value.
    Chosen().store(kernel, std::memory_order_relaxed);
    return true;
}

FilterKernel ActiveFilterKernel() { return Chosen().load(std::memory_order_relaxed); }

const char* FilterKernelName(FilterKernel kernel)
{
    switch (kernel) {
    case FilterKernel::Scalar:
        return "scalar";
    case FilterKernel::Sse2:
        return "sse2";
    case FilterKernel::Avx2:
        return "avx2";
    }
    return "unknown";
}

// n has to be a multiple of 8 for the AVX2 forms, which work in whole groups: with n = 12 the dot
// product would cover 8 entries and the update would write 16 taps.
double FilterDot(int32_t n, const float* x, const float* w)
{
    switch (ActiveFilterKernel()) {
#if defined(ECHOCANCEL_AVX2_KERNELS)
    case FilterKernel::Avx2:
        return FilterDotAvx2(n, x, w);
#endif
#if defined(ECHOCANCEL_SSE2_KERNELS)
    case FilterKernel::Sse2:
        return FilterDotSse2(n, x, w);
#endif
    default:
        return FilterDotScalar(n, x, w);
    }
}

void FilterUpdate(float g, int32_t n, const float* x, float* w)
{
    switch (ActiveFilterKernel()) {
#if defined(ECHOCANCEL_AVX2_KERNELS)
    case FilterKernel::Avx2:
        return FilterUpdateAvx2(g, n, x, w);
#endif
#if defined(ECHOCANCEL_SSE2_KERNELS)
    case FilterKernel::Sse2:
        return FilterUpdateSse2(g, n, x, w);
#endif
    default:
        return FilterUpdateScalar(g, n, x, w);
    }
}

double FilterUpdateDot(float g, int32_t n, const float* x, float* w, const float* xNext)
{
#if defined(ECHOCANCEL_AVX2_KERNELS)
    if (ActiveFilterKernel() == FilterKernel::Avx2)
        return FilterUpdateDotAvx2(g, n, x, w, xNext);
#endif
    // The update comes first because the result is the product of xNext with the new taps; the
    // AVX2 form does both in one pass, group by group.
    FilterUpdate(g, n, x, w);
    return FilterDot(n, xNext, w);
}

bool PrepareWideFarHistory(const float* first, WideFarHistory& wide)
{
#if defined(ECHOCANCEL_AVX2_KERNELS)
    if (ActiveFilterKernel() == FilterKernel::Avx2) {
        // Kept so that FilterSubBlockKernel can turn a pointer into the float history into an
        // index into values.
        wide.first = first;
        WidenAvx2(first, kWideFarHistoryLength, wide.values);
        return true;
    }
#endif
    (void)first, (void)wide;
    // wide is untouched here, so after false it must not be used as a history.
    return false;
}

bool FilterSubBlockKernel(const int16_t* near, const float* x0, float* taps, float normalisedStep, bool adapt,
                          float* echoEstimate, float* error, double* tapEnergy, const WideFarHistory* history,
                          WideTaps* carried)
{
#if defined(ECHOCANCEL_AVX2_KERNELS)
    if (ActiveFilterKernel() == FilterKernel::Avx2) {
        // Sample i of 16 reads 512 entries from x0 - i: the window runs from x0 - 15 to x0 + 511.
        constexpr int32_t kWindow = 512 + 16 - 1;
        const float* start = x0 - 15;
        const double* window = nullptr;
        // The widened history is used only if it covers the whole window; otherwise window stays
        // null. With first = x0 - 100, start lies 85 entries in, the history must hold at least 85
        // + 527 = 612 entries, and window becomes values + 85.
        if (history && start >= history->first && start + kWindow <= history->first + kWideFarHistoryLength)
            window = history->values + (start - history->first);
        FilterSubBlockAvx2(near, x0, taps, normalisedStep, adapt, echoEstimate, error, tapEnergy, window, carried);
        return true;
    }
#endif
    (void)near, (void)x0, (void)taps, (void)normalisedStep, (void)adapt, (void)echoEstimate, (void)error,
        (void)tapEnergy, (void)history;
    if (carried)
        carried->taps = nullptr;  // the caller's own loop moves the taps
    // Nothing has been written to the estimate, the error or the taps, so the caller has the whole
    // sub-block still to do.
    return false;
}
