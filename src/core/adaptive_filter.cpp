// 512-tap NLMS echo-path model: the estimate comes from the far-end history delayed by farDelay, and
// the taps move sample by sample while the step stays fixed for the sub-block.
#include "core/adaptive_filter.h"
#include "core/block_scratch.h"
#include "core/core_state.h"
#include "core/filter/filter_kernels.h"
#include "core/filter/filter_sample.h"
#include "dsp/block_stats.h"

void UpdateNormalisedStep(AdaptiveFilter& filter)
{
    const double denominator = static_cast<double>(filter.stepRegularisation) + filter.windowEnergy;
    filter.normalisedStep = static_cast<float>(filter.stepSize / denominator);
}

void FilterSubBlock(const int16_t* near, CoreState& core, BlockScratch& scratch)
{
    AdaptiveFilter& filter = core.filter;
    UpdateNormalisedStep(filter);

    const int32_t s = core.subBlockStart;
    const int32_t base = filter.farDelay + kBlockLength - s;
    // x[j] is block sample n delayed by farDelay + j samples; sample n + 1 reads from one entry earlier.
    const float* x0 = filter.farHistoryF + (base - 1);
    scratch.tapEnergyHeld = true;
    const WideFarHistory* history = scratch.wideHistoryHeld ? &scratch.wideHistory : nullptr;
    if (FilterSubBlockKernel(near + s, x0, filter.taps, filter.normalisedStep, core.adaptEnabled != 0,
                             core.echoEstimate, core.errorBlock + s, &scratch.tapEnergy, history, &scratch.wideTaps))
        return;
    // The update made with sample i and the estimate of sample i + 1 share one pass over the taps.
    double y = FilterDot(kTaps, x0, filter.taps);
    for (int32_t i = 0; i < kSubBlockLength; ++i) {
        const int32_t n = s + i;
        const float* x = x0 - i;
        const bool last = i + 1 == kSubBlockLength;
        const float g = FilterSampleStep(y, near[n], filter.normalisedStep, core.echoEstimate[i], core.errorBlock[n]);
        if (core.adaptEnabled != 0) {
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
