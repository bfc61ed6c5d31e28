#include "analysis/drift_meter.h"

#include <algorithm>
#include <cmath>

DriftMeter::DriftMeter(int rate) : rate_(rate) { points_.reserve(kDriftMeterPoints); }

bool DriftMeter::Add(const TrackWindow& window)
{
    if (window.endSeconds < ignoreUntil_)
        return false;
    if (window.voted) {
        // The window's middle: half a second of microphone before its end.
        const DelayPoint point{window.endSeconds - 0.5, window.lagMs * rate_ / 1000.0};
        if (points_.size() < kDriftMeterPoints) {
            points_.push_back(point);
        } else {
            points_[oldest_] = point;
            oldest_ = (oldest_ + 1) % kDriftMeterPoints;
        }
    }
    if (window.endSeconds < nextFit_)
        return false;
    nextFit_ = window.endSeconds + kDriftFitEverySeconds;
    // The fit takes the points in time order.
    std::vector<DelayPoint> ordered(points_.begin() + static_cast<std::ptrdiff_t>(oldest_), points_.end());
    ordered.insert(ordered.end(), points_.begin(), points_.begin() + static_cast<std::ptrdiff_t>(oldest_));
    const ClockDrift left = FitClockDrift(ordered, rate_);
    if (!left.measured)
        return false;
    // A far end resampled at (1 + a) whose echo still drifts by r drifts by a + r in all (the
    // product a r is far below a hundredth of a ppm).
    const double total = published_ + left.ppm;
    const bool start = published_ == 0.0 && std::abs(total) >= kDriftThresholdPpm;
    const bool correct = published_ != 0.0 && std::abs(left.ppm) >= kDriftCorrectionPpm &&
        left.spanSeconds >= kDriftCorrectionSpanSeconds;
    if (!start && !correct)
        return false;
    std::vector<double> recent;
    const double slope = left.ppm * 1e-6 * rate_;  // samples a second
    for (size_t i = ordered.size() - std::min(ordered.size(), kDriftRecentWindows); i < ordered.size(); ++i)
        recent.push_back(ordered[i].lagSamples + slope * (window.endSeconds - ordered[i].seconds));
    std::nth_element(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(recent.size() / 2), recent.end());
    delayMsNow_ = recent[recent.size() / 2] * 1000.0 / rate_;
    published_ = total;
    updates_ += 1;
    points_.clear();
    oldest_ = 0;
    ignoreUntil_ = window.endSeconds + kDriftSettleSeconds;
    return true;
}
