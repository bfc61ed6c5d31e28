// The clock drift of a call measured while it runs, on the delay tracker's windows as they come:
// the slope of their delay through the last minutes (FitClockDrift). The windows see the far end
// the canceller saw, already resampled at the drift published last, so what they show is what is
// left of it; once that is clear it is added to the published drift and the windows start afresh.
// Allocates only in its constructor and in the fit (every ten seconds of call), never per window
// otherwise; a live host runs it beside the tracker, off the audio thread.
#pragma once
#include <vector>

#include "analysis/clock_drift.h"
#include "analysis/delay_tracker.h"

class DriftMeter {
public:
    explicit DriftMeter(int rate);

    // Every window the tracker analysed, in order. True when the drift to resample at changed.
    bool Add(const TrackWindow& window);
    // The drift the far end is to be resampled at: 0 until one of kDriftThresholdPpm or more is found.
    double Ppm() const { return published_; }
    // Fits that moved the published drift: the first and every correction after it.
    int Updates() const { return updates_; }
    // The echo's delay at the latest window, from the fit that moved the drift last: the recent
    // windows' lags carried along the fitted slope to its end. The delay holds there from the
    // change on, which the tracker, moving only by a path's width, may not show.
    double DelayMsNow() const { return delayMsNow_; }

private:
    int rate_;
    std::vector<DelayPoint> points_;  // oldest first, at most kDriftMeterPoints
    size_t oldest_ = 0;  // the ring's oldest point once it is full
    double ignoreUntil_ = 0;  // windows that may still hold far end resampled at an older drift
    double nextFit_ = 0;
    double published_ = 0;
    double delayMsNow_ = 0;
    int updates_ = 0;
};

// Windows a live fit keeps: the last five minutes at a window a quarter second.
constexpr size_t kDriftMeterPoints = 1200;
// A fit every this many seconds of call.
constexpr double kDriftFitEverySeconds = 10.0;
// Once a drift is published, what is left of it is added when at least this large and fitted over
// at least this long a stretch: a peak's lag leans a little with what the far end says, and
// over half a minute that lean passes for a slope of some tenths of a ppm.
constexpr double kDriftCorrectionPpm = 0.2;
constexpr double kDriftCorrectionSpanSeconds = 120.0;
// Recent windows whose lags give the delay at a change.
constexpr size_t kDriftRecentWindows = 8;
// Windows ignored after a change: a window's second of microphone and the two seconds of frames a
// host's worker may lag behind its audio thread.
constexpr double kDriftSettleSeconds = 3.0;
