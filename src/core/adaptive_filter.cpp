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
    // The update made with sample i and the estimate of sample i + 1 share one pass over the taps.
    double y = FilterDot(kTaps, filter.farHistoryF + (base - 1), filter.taps);
    for (int32_t i = 0; i < kSubBlockLength; ++i) {
        const int32_t n = s + i;
        // x[j] is block sample n delayed by farDelay + j samples; sample n + 1 reads from one entry earlier.
        const float* x = filter.farHistoryF + (base - 1 - i);
        const bool last = i + 1 == kSubBlockLength;
        y = ClampEstimate(y);
        core.echoEstimate[i] = static_cast<float>(y);
        const double e = static_cast<double>(near[n]) - y;  // the clamped estimate, not its float copy
        core.errorBlock[n] = static_cast<float>(e);
        if (core.adaptEnabled != 0) {
            const float g = static_cast<float>(e * filter.normalisedStep);
            if (last)
                FilterUpdate(g, kTaps, x, filter.taps);
            else
                y = FilterUpdateDot(g, kTaps, x, filter.taps, x - 1);
        } else if (!last) {
            y = FilterDot(kTaps, x - 1, filter.taps);
        }
    }
}
