// The pair kernel's dispatch: what FilterSubBlockKernel (filter_dispatch.cpp) prepares for one adapting
// sub-block, prepared for each side, then one call of the level's pair form.
#include "core/filter/filter_kernels.h"
#include "core/filter/filter_pair.h"
#include "dsp/kernel_map.h"

namespace {

constexpr int32_t kWindow = 512 + 16 - 1;

// The sub-block's 527 widened history entries: from the block's widened history where it holds them,
// else widened into own (as FilterSubBlockKernel does).
const double* Window(const KernelMap& kernels, const FilterSubBlockSide& side, double* own)
{
    const float* start = side.x0 - 15;
    const WideFarHistory* history = side.history;
    if (history && start >= history->first && start + kWindow <= history->first + kWideFarHistoryLength)
        return history->values + (start - history->first);
    kernels.widenHistory(start, kWindow, own);
    return own;
}

}  // namespace

bool FilterSubBlockPairKernel(const FilterSubBlockSide& a, const FilterSubBlockSide& b)
{
    const KernelMap& kernels = Kernels();
    if (!kernels.adaptingSubBlockPair)
        return false;
    const FilterSubBlockSide* sides[2] = {&a, &b};
    // The vector forms work on widened copies; the plain one on the floats, where the caller's own
    // loop would (no widened taps are handed on).
    const bool widened = kernels.widenHistory != nullptr && kernels.adaptingSubBlock != nullptr;
    alignas(64) double ownWindow[2][kWindow];
    alignas(64) double ownWide[2][512];
    AdaptingSide args[2];
    for (int32_t s = 0; s < 2; ++s) {
        const FilterSubBlockSide& side = *sides[s];
        WideTaps* carried = side.carried;
        args[s] = AdaptingSide{side.near,
                               widened ? Window(kernels, side, ownWindow[s]) : nullptr,
                               side.x0,
                               side.taps,
                               widened ? (carried ? carried->values : ownWide[s]) : nullptr,
                               widened && carried && carried->taps == side.taps,
                               widened && carried != nullptr,
                               side.normalisedStep,
                               side.echoEstimate,
                               side.error};
    }
    double energies[2];
    kernels.adaptingSubBlockPair(args[0], args[1], energies);
    for (int32_t s = 0; s < 2; ++s) {
        const FilterSubBlockSide& side = *sides[s];
        if (side.tapEnergy)
            *side.tapEnergy = energies[s];
        if (side.carried) {
            side.carried->taps = widened ? side.taps : nullptr;
            side.carried->energy = energies[s];
        }
    }
    return true;
}
