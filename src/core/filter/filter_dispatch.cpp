// The filter's operations: each calls the kernel that the level map (dsp/kernel_map.h) names for the
// level in force.
#include "core/filter/filter_kernels.h"
#include "dsp/kernel_map.h"

double FilterDot(int32_t n, const float* x, const float* w) { return Kernels().filterDot(n, x, w); }

void FilterUpdate(float g, int32_t n, const float* x, float* w) { Kernels().filterUpdate(g, n, x, w); }

double FilterUpdateDot(float g, int32_t n, const float* x, float* w, const float* xNext)
{
    return Kernels().filterUpdateDot(g, n, x, w, xNext);
}

bool PrepareWideFarHistory(const float* first, WideFarHistory& wide)
{
    const KernelMap& kernels = Kernels();
    if (!kernels.widenHistory)
        return false;
    wide.first = first;
    kernels.widenHistory(first, kWideFarHistoryLength, wide.values);
    return true;
}

bool FilterSubBlockKernel(const int16_t* near, const float* x0, float* taps, float normalisedStep, bool adapt,
                          float* echoEstimate, float* error, double* tapEnergy, const WideFarHistory* history,
                          WideTaps* carried)
{
    const KernelMap& kernels = Kernels();
    if (kernels.adaptingSubBlock) {
        // Sample i of 16 reads 512 entries from x0 - i: the window runs from x0 - 15 to x0 + 511, widened
        // once for the sub-block unless the block's widened history holds it.
        constexpr int32_t kWindow = 512 + 16 - 1;
        const float* start = x0 - 15;
        alignas(64) double ownWindow[kWindow];
        const double* window = ownWindow;
        if (history && start >= history->first && start + kWindow <= history->first + kWideFarHistoryLength)
            window = history->values + (start - history->first);
        else
            kernels.widenHistory(start, kWindow, ownWindow);
        // The widened taps the sub-block before handed on, when they stand for these taps.
        alignas(64) double ownWide[512];
        double* wide = carried ? carried->values : ownWide;
        const bool widened = carried && carried->taps == taps;
        const double energy = adapt
            ? kernels.adaptingSubBlock(near, window, x0, taps, wide, widened, carried != nullptr, normalisedStep,
                                       echoEstimate, error)
            : kernels.fixedTapSubBlock(near, window, taps, wide, widened ? &carried->energy : nullptr, echoEstimate,
                                       error);
        if (tapEnergy)
            *tapEnergy = energy;
        if (carried) {
            carried->taps = taps;
            carried->energy = energy;
        }
        return true;
    }
    if (carried)
        carried->taps = nullptr;  // the caller's own loop moves the taps
    return false;
}
