// 512-tap NLMS echo-path model: the estimate comes from the far-end history delayed by farDelay, and
// the taps move sample by sample while the step stays fixed for the sub-block.
#include "core/adaptive_filter.h"
#include "core/core_state.h"
#include "core/filter_kernels.h"

void UpdateNormalisedStep(AdaptiveFilter& filter)
{
    const double denominator = static_cast<double>(filter.stepRegularisation) + filter.windowEnergy;
    filter.normalisedStep = static_cast<float>(filter.stepSize / denominator);
}

// The estimate is limited to the sample range before it is subtracted, so |e| stays within 65535.
static double ClampEstimate(double y)
{
    if (y > 32767.0)
        return 32767.0;
    if (y < -32768.0)
        return -32768.0;
    return y;
}

void FilterSubBlock(const int16_t* near, CoreState& core)
{
    AdaptiveFilter& filter = core.filter;
    UpdateNormalisedStep(filter);

    const int32_t s = core.subBlockStart;
    const int32_t base = filter.farDelay + kBlockLength - s;
    for (int32_t i = 0; i < kSubBlockLength; ++i) {
        const int32_t n = s + i;
        // x[j] is block sample n delayed by farDelay + j samples.
        const float* x = filter.farHistoryF + (base - 1 - i);
        const double y = ClampEstimate(FilterDot(kTaps, x, filter.taps));
        core.echoEstimate[i] = static_cast<float>(y);
        const double e = static_cast<double>(near[n]) - y;  // the clamped estimate, not its float copy
        core.errorBlock[n] = static_cast<float>(e);
        if (core.adaptEnabled != 0) {
            const float g = static_cast<float>(e * filter.normalisedStep);
            FilterUpdate(g, kTaps, x, filter.taps);
        }
    }
}
