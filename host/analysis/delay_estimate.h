// Bulk far-end-to-microphone delay of a pair of recordings, from the recordings themselves.
// The microphone is correlated with the far end window by window (about a second each, weighted
// phase transform); every window whose peak stands out, with no rival of nearly its height,
// votes for its lag; lags a few milliseconds apart count as one path, and the path with the
// most votes is the estimate.
#pragma once
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/window_correlation.h"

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

// The same estimate in steps, so that a pass over the same recordings with the same windows
// (the drift measurement's) hands over the windows it transformed instead of having them
// transformed again. The spans must outlive it.
class DelayEstimator {
public:
    // Chooses the windows and takes the far end's floor.
    DelayEstimator(std::span<const int16_t> far, std::span<const int16_t> near, int rate,
                   double maxDelayMs = kLongestEstimatedDelayMs);
    ~DelayEstimator();
    DelayEstimator(const DelayEstimator&) = delete;
    DelayEstimator& operator=(const DelayEstimator&) = delete;

    // A window at `start` of recordings that begin as these do, transformed by another pass:
    // `spectrum` holds its transforms, SetTo gave cross and farPower and Peak has just run on
    // them. Taken where the window is one of this estimate's and its samples lie whole in these
    // recordings (then its peak is the one this estimate would find); ignored otherwise.
    void Take(size_t start, CrossSpectrum& spectrum, std::span<const std::complex<double>> cross,
              std::span<const double> farPower);
    // Transforms the windows nobody handed over and votes.
    DelayEstimate Finish();

private:
    void TransformFar(size_t start);
    std::span<const int16_t> far_, near_;
    int rate_;
    size_t frameLength_, maxLag_, block_, length_;
    std::vector<bool> active_;
    DelayEstimate estimate_;  // what is known before the windows: the reason, when it ends early
    std::vector<size_t> starts_;
    std::vector<std::optional<WindowPeak>> peaks_;
    std::unique_ptr<CrossSpectrum> spectrum_;
    std::vector<double> farPower_, farFloor_;
};
