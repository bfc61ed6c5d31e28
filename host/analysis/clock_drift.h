// Clock drift between the far end and the microphone: when the loudspeaker and the microphone
// run on two clocks, the echo's delay creeps through the call by the clocks' difference. The
// drift is the slope of the delay through time, fitted over windows of the whole call with
// sub-sample lags; paths the call moves between share the slope and keep their own offsets.
// Positive: the echo arrives later and later (the microphone's clock runs fast).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// One window's delay: the lag of its salient peak, at the time of the window's middle.
struct DelayPoint {
    double seconds = 0;
    double lagSamples = 0;
};

struct ClockDrift {
    bool measured = false;   // the call was long enough to tell; ppm holds the fit
    double ppm = 0;          // the clocks' difference, parts per million
    double errorPpm = 0;     // standard error of the slope
    double startDelayMs = 0; // the first path's delay at the call's start, from the fit
    double spanSeconds = 0;  // the time the fitted windows cover
    int windows = 0;         // windows in the fit
    int paths = 0;           // paths the windows fall into
    std::string reason;      // why it was not measured
};

// A drift whose standard error exceeds this is no measurement: the windows cover too little
// of the call (or scatter too widely) to tell the slope.
constexpr double kMaxDriftErrorPpm = 0.5;
// Drift at least this large is compensated: below it the canceller's filter follows the echo's
// creep on its own (chosen on the tuning calls of tests/analysis/clock_drift_test.cpp).
constexpr double kDriftThresholdPpm = 4.0;
// How much of the recordings the drift is measured on, at most: read ahead before the call is
// cancelled, so it bounds the memory the measurement takes (about 20 MB at 16000 Hz); its slope's
// standard error over five minutes is some hundredths of a ppm.
constexpr double kDriftSeconds = 300.0;

// The common slope of the points, taken in time order; `rate` turns samples into ppm and ms.
ClockDrift FitClockDrift(std::span<const DelayPoint> points, int rate);

class DelayEstimator;

// The drift of two recordings at the same rate from the same instant on; `points`, when given,
// receives the windows' delays (for a plot); `estimator`, when given, is handed every window
// transformed (DelayEstimator::Take), so that an estimate of the call's start on the same
// recordings transforms only the windows the drift does not read.
ClockDrift MeasureClockDrift(std::span<const int16_t> far, std::span<const int16_t> near, int rate,
                             std::vector<DelayPoint>* points = nullptr, DelayEstimator* estimator = nullptr);

inline bool DriftFound(const ClockDrift& drift)
{
    return drift.measured && (drift.ppm >= kDriftThresholdPpm || drift.ppm <= -kDriftThresholdPpm);
}
