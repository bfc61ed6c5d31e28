// Bulk far-end-to-microphone delay from the recordings themselves: generalised cross-correlation
// with phase transform, accumulated over the stretches where the far end is active.
#pragma once
#include <cstdint>
#include <span>
#include <string>

struct DelayEstimate {
    double delayMs = 0;      // the lag of the correlation peak, sub-sample interpolated
    double confidence = 0;   // 0..1: how far the peak stands above every other lag
    double activeSeconds = 0;  // far-end-active audio the estimate rests on
    bool reliable = false;
    std::string reason;      // why it is not reliable
};

constexpr double kMaxDelayMs = 1100.0;
constexpr double kMinConfidence = 0.35;
// How much audio the estimate reads from the start of the recordings.
constexpr double kEstimateSeconds = 60.0;

DelayEstimate EstimateDelay(std::span<const int16_t> far, std::span<const int16_t> near, int rate,
                            double maxDelayMs = kMaxDelayMs);
