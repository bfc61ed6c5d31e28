// Bulk far-end-to-microphone delay of a pair of recordings, from the recordings themselves.
// The microphone is correlated with the far end window by window (about a second each, weighted
// phase transform); every window whose peak stands out, with no rival of nearly its height,
// votes for its lag; lags a few milliseconds apart count as one path, and the path with the
// most votes is the estimate.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "policy/delay_policy.h"

struct DelayEstimate {
    bool found = false;       // some window showed an echo; delayMs holds its path
    double delayMs = 0;       // median peak of the windows that agree on the path
    double confidence = 0;    // 0..1: share of the windows that should hold its echo and peaked on it
    double activeSeconds = 0; // far-end-active audio the estimate rests on
    int windows = 0;          // windows that should hold the path's echo (far end active at that delay)
    int agreeing = 0;         // of those, windows whose peak lies on the path
    bool reliable = false;    // found, confidence >= kMinConfidence and at least kMinAgreeing windows
    std::string reason;       // why it is not reliable
};

constexpr double kMinConfidence = 0.5;
constexpr int kMinAgreeing = 3;
// Peaks this close to a path's median belong to it: the direct sound and the first reflections.
constexpr double kPathWidthMs = 2.5;
// Windows read at most, spread evenly over a longer recording.
constexpr int kMaxWindows = 300;

// far and near at the same rate (8000..48000 Hz) and from the same instant on.
DelayEstimate EstimateDelay(std::span<const int16_t> far, std::span<const int16_t> near, int rate,
                            double maxDelayMs = kLongestEstimatedDelayMs);
