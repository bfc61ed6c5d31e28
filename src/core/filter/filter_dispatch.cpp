// The filter kernels of the processor level in force. The vector forms are built where the compiler
// can target them (ECHOCANCEL_X86_FORMS) and chosen only where the processor runs them.
#include "core/filter/filter_kernels.h"

#include "core/filter/filter_sub_block_forms.h"
#include "dsp/processor_level.h"

double FilterDotSse2(int32_t n, const float* x, const float* w);
void FilterUpdateSse2(float g, int32_t n, const float* x, float* w);
double FilterDotAvx2(int32_t n, const float* x, const float* w);
void FilterUpdateAvx2(float g, int32_t n, const float* x, float* w);
double FilterUpdateDotAvx2(float g, int32_t n, const float* x, float* w, const float* xNext);
void WidenAvx2(const float* x, int32_t n, double* wide);

double FilterDot(int32_t n, const float* x, const float* w)
{
#if defined(ECHOCANCEL_X86_FORMS)
    if (ProcessorLevelAtLeast(ProcessorLevel::Avx2Fma))
        return FilterDotAvx2(n, x, w);
    if (ProcessorLevelAtLeast(ProcessorLevel::Sse2))
        return FilterDotSse2(n, x, w);
#endif
    return FilterDotScalar(n, x, w);
}

void FilterUpdate(float g, int32_t n, const float* x, float* w)
{
#if defined(ECHOCANCEL_X86_FORMS)
    if (ProcessorLevelAtLeast(ProcessorLevel::Avx2Fma))
        return FilterUpdateAvx2(g, n, x, w);
    if (ProcessorLevelAtLeast(ProcessorLevel::Sse2))
        return FilterUpdateSse2(g, n, x, w);
#endif
    FilterUpdateScalar(g, n, x, w);
}

double FilterUpdateDot(float g, int32_t n, const float* x, float* w, const float* xNext)
{
#if defined(ECHOCANCEL_X86_FORMS)
    if (ProcessorLevelAtLeast(ProcessorLevel::Avx2Fma))
        return FilterUpdateDotAvx2(g, n, x, w, xNext);
#endif
    FilterUpdate(g, n, x, w);
    return FilterDot(n, xNext, w);
}

bool PrepareWideFarHistory(const float* first, WideFarHistory& wide)
{
#if defined(ECHOCANCEL_X86_FORMS)
    if (ProcessorLevelAtLeast(ProcessorLevel::Avx2Fma)) {
        wide.first = first;
        WidenAvx2(first, kWideFarHistoryLength, wide.values);
        return true;
    }
#endif
    (void)first, (void)wide;
    return false;
}

bool FilterSubBlockKernel(const int16_t* near, const float* x0, float* taps, float normalisedStep, bool adapt,
                          float* echoEstimate, float* error, double* tapEnergy, const WideFarHistory* history,
                          WideTaps* carried)
{
#if defined(ECHOCANCEL_X86_FORMS)
    if (ProcessorLevelAtLeast(ProcessorLevel::Avx2Fma)) {
        // Sample i of 16 reads 512 entries from x0 - i: the window runs from x0 - 15 to x0 + 511, widened
        // once for the sub-block unless the block's widened history holds it.
        constexpr int32_t kWindow = 512 + 16 - 1;
        const float* start = x0 - 15;
        alignas(64) double ownWindow[kWindow];
        const double* window = ownWindow;
        if (history && start >= history->first && start + kWindow <= history->first + kWideFarHistoryLength)
            window = history->values + (start - history->first);
        else
            WidenAvx2(start, kWindow, ownWindow);
        // The widened taps the sub-block before handed on, when they stand for these taps.
        alignas(64) double ownWide[512];
        double* wide = carried ? carried->values : ownWide;
        const bool widened = carried && carried->taps == taps;
        double energy;
        if (!adapt && ProcessorLevelAtLeast(ProcessorLevel::Avx512))
            energy = FixedTapSubBlockAvx512(near, window, taps, wide, widened ? &carried->energy : nullptr,
                                            echoEstimate, error);
        else if (!adapt)
            energy = FixedTapSubBlockAvx2(near, window, taps, wide, widened ? &carried->energy : nullptr,
                                          echoEstimate, error);
        else if (ProcessorLevelAtLeast(ProcessorLevel::Avx512))
            energy = AdaptingSubBlockAvx512(near, window, x0, taps, wide, widened, carried != nullptr,
                                            normalisedStep, echoEstimate, error);
        else
            energy = AdaptingSubBlockAvx2(near, window, x0, taps, wide, widened, carried != nullptr,
                                          normalisedStep, echoEstimate, error);
        if (tapEnergy)
            *tapEnergy = energy;
        if (carried) {
            carried->taps = taps;
            carried->energy = energy;
        }
        return true;
    }
#endif
    (void)near, (void)x0, (void)taps, (void)normalisedStep, (void)adapt, (void)echoEstimate, (void)error,
        (void)tapEnergy, (void)history;
    if (carried)
        carried->taps = nullptr;  // the caller's own loop moves the taps
    return false;
}
