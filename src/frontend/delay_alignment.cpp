// Splits the reported delay between the queue (whole frames) and the core's bulk delay (samples):
// start-up ends once the delay is steady and queued; afterwards the core's delay follows the residual.
#include "core/core_state.h"
#include "frontend/front_end_state.h"

void StartupAlign(FrontEndState& fe)
{
    const int16_t v = fe.reportedDelayMs;
    if (fe.startupDelay == 0.0f) {
        fe.startupDelay = v;
    } else {
        const double s = fe.startupSmoothing;
        fe.startupDelay = static_cast<float>((1.0 - s) * fe.startupDelay + s * v);
    }

    const double d = fe.startupDelay - static_cast<double>(v);
    fe.stableCount = (d > -6.0 && d < 6.0) ? static_cast<int16_t>(fe.stableCount + 1) : int16_t(0);

    // At least 90 % of the delay queued; equality counts.
    if (fe.stableCount > 10 && 9 * v <= 100 * fe.queueCount)
        fe.startupMode = 0;
}

static void SmoothResidualDelay(FrontEndState& fe)
{
    const int16_t e = static_cast<int16_t>(fe.reportedDelayMs - 10 * fe.queueCount);
    if (e >= fe.residualDelay) {
        const double s = fe.residualSmoothing;
        fe.residualDelay = static_cast<float>((1.0 - s) * fe.residualDelay + s * e);
    } else {
        // Downward at once; a queue longer than the delay counts as no residual.
        fe.residualDelay = e >= 0 ? static_cast<float>(e) : 0.0f;
    }
}

int32_t AlignDelay(FrontEndState& fe, CoreState& core)
{
    SmoothResidualDelay(fe);

    const int32_t coreDelayMs = core.filter.farDelay / (fe.sampleRate / 1000);
    const double h = fe.residualDelay - static_cast<double>(coreDelayMs);
    if (h >= 0.0 && h <= 10.0) {
        fe.alignCount = 0;
    } else if (h > 10.0 && fe.alignCount <= 20) {
        fe.alignCount = static_cast<int16_t>(fe.alignCount + 1);
    } else {
        // Below the core's delay at once; above it only after a run of 22 frames.
        int32_t samples = static_cast<int32_t>(static_cast<double>(fe.sampleRate) * fe.residualDelay * 0.001);
        if (samples < 0)
            samples = 0;
        if (samples > kAecLongestBulkDelaySamples)
            samples = kAecLongestBulkDelaySamples;
        core.filter.farDelay = samples;
        core.safeguard.realignRequest = 1;
        fe.alignCount = 0;
    }
    return 0;
}
