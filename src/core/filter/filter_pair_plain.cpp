// The plain pair form: the plain filter's sample loop (adaptive_filter.cpp) for two instances at once,
// sample i of one beside sample i of the other. The definition the vector pair forms are held to.
#include "core/filter/filter_forms.h"
#include "core/filter/filter_kernels.h"
#include "core/filter/filter_pair.h"
#include "core/filter/filter_sample.h"
#include "dsp/block_stats.h"

namespace {
constexpr int32_t kSamples = 16;
constexpr int32_t kTapCount = 512;
}  // namespace

void AdaptingSubBlockPairPlain(const AdaptingSide& a, const AdaptingSide& b, double* energies)
{
    const AdaptingSide* sides[2] = {&a, &b};
    double y[2];
    for (int32_t s = 0; s < 2; ++s)
        y[s] = FilterDotScalar(kTapCount, sides[s]->x0, sides[s]->taps);
    for (int32_t i = 0; i < kSamples; ++i) {
        const bool last = i + 1 == kSamples;
        for (int32_t s = 0; s < 2; ++s) {
            const AdaptingSide& side = *sides[s];
            const float* x = side.x0 - i;
            const float g =
                FilterSampleStep(y[s], side.near[i], side.normalisedStep, side.echoEstimate[i], side.error[i]);
            if (last)
                FilterUpdateScalar(g, kTapCount, x, side.taps);
            else
                y[s] = FilterUpdateDotScalar(g, kTapCount, x, side.taps, x - 1);
        }
    }
    for (int32_t s = 0; s < 2; ++s)
        energies[s] = BlockEnergyFInterleaved(sides[s]->taps, kTapCount);
}
