// 512-tap NLMS echo-path model: the estimate comes from the far-end history delayed by farDelay, and
// the taps move sample by sample while the step stays fixed for the sub-block.
#include "core/adaptive_filter.h"

#include <string.h>

#include "core/block_scratch.h"
#include "core/core_state.h"
#include "core/filter/filter_kernels.h"
#include "core/filter/filter_pair.h"
#include "core/filter/filter_sample.h"
#include "dsp/block_stats.h"

int32_t FilterInit(AdaptiveFilter& filter)
{
    memset(&filter, 0, sizeof filter);
    filter.stepSize = 1.0f;
    filter.stepRegularisation = 1348.96484375f;
    filter.farHistoryStart = kFarHistoryStore - kFarHistoryLength;
    return 0;
}

void PushFarHistory(const int16_t* samples, AdaptiveFilter& filter, int16_t n)
{
    if (filter.farHistoryStart < n) {
        // Out of room below: the history moves up to the top of its store, once in 16 blocks.
        const int32_t top = kFarHistoryStore - kFarHistoryLength;
        memmove(filter.farHistory16Store + top, FarHistory16(filter), sizeof(int16_t) * kFarHistoryLength);
        memmove(filter.farHistoryFStore + top, FarHistoryF(filter), sizeof(float) * kFarHistoryLength);
        filter.farHistoryStart = top;
    }
    filter.farHistoryStart -= n;
    int16_t* history16 = FarHistory16(filter);
    float* historyF = FarHistoryF(filter);
    for (int32_t j = 0; j < n; ++j) {
        history16[j] = samples[n - 1 - j];
        historyF[j] = static_cast<float>(samples[n - 1 - j]);
    }
}

void UpdateNormalisedStep(AdaptiveFilter& filter)
{
    const double denominator = static_cast<double>(filter.stepRegularisation) + filter.windowEnergy;
    filter.normalisedStep = static_cast<float>(filter.stepSize / denominator);
}

// The sub-block's step, and what the kernels are handed: near and error from the sub-block's start;
// x[j] is block sample n delayed by farDelay + j samples, and sample n + 1 reads from one entry earlier.
FilterSubBlockSide PrepareFilterSubBlock(const int16_t* near, int32_t start, AdaptiveFilter& filter,
                                         float* echoEstimate, float* error, BlockScratch& scratch)
{
    UpdateNormalisedStep(filter);

    const int32_t s = start;
    const int32_t base = filter.farDelay + kBlockLength - s;
    scratch.tapEnergyHeld = true;
    const WideFarHistory* history = scratch.wideHistoryHeld ? &scratch.wideHistory : nullptr;
    return FilterSubBlockSide{near + s,           FarHistoryF(filter) + (base - 1),
                              filter.taps,        filter.normalisedStep,
                              echoEstimate,       error + s,
                              &scratch.tapEnergy, history,
                              &scratch.wideTaps};
}

void FilterSubBlock(const int16_t* near, int32_t start, bool adapt, AdaptiveFilter& filter, float* echoEstimate,
                    float* error, BlockScratch& scratch)
{
    const FilterSubBlockSide side = PrepareFilterSubBlock(near, start, filter, echoEstimate, error, scratch);
    const int32_t s = start;
    const float* x0 = side.x0;
    if (FilterSubBlockKernel(side.near, x0, side.taps, side.normalisedStep, adapt, side.echoEstimate, side.error,
                             side.tapEnergy, side.history, side.carried))
        return;
    // The update made with sample i and the estimate of sample i + 1 share one pass over the taps.
    double y = FilterDot(kTaps, x0, filter.taps);
    for (int32_t i = 0; i < kSubBlockLength; ++i) {
        const int32_t n = s + i;
        const float* x = x0 - i;
        const bool last = i + 1 == kSubBlockLength;
        const float g = FilterSampleStep(y, near[n], filter.normalisedStep, echoEstimate[i], error[n]);
        if (adapt) {
            if (last)
                FilterUpdate(g, kTaps, x, filter.taps);
            else
                y = FilterUpdateDot(g, kTaps, x, filter.taps, x - 1);
        } else if (!last) {
            y = FilterDot(kTaps, x - 1, filter.taps);
        }
    }
    scratch.tapEnergy = BlockEnergyFInterleaved(filter.taps, kTaps);
}
