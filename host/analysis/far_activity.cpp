#include "analysis/far_activity.h"

#include <algorithm>
#include <cmath>

#include "driver/canceller.h"

namespace {

// -60 dBFS of 16-bit samples: below it a frame is silence or hiss whatever the loud frames do.
constexpr double kAbsoluteFloor = 1000.0;
constexpr double kBelowLoud = 1e-3;

}  // namespace

std::vector<bool> FarActivity(std::span<const int16_t> far, size_t frameLength)
{
    const size_t frames = far.size() / frameLength;
    std::vector<bool> active(frames, false);
    if (frames == 0)
        return active;
    std::vector<double> power(frames);
    for (size_t f = 0; f < frames; ++f)
        power[f] = MeanSquare(far.subspan(f * frameLength, frameLength));
    std::vector<double> sorted = power;
    const size_t at = std::min(frames - 1, frames * 95 / 100);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
    const double threshold = std::max(kAbsoluteFloor, sorted[at] * kBelowLoud);
    for (size_t f = 0; f < frames; ++f)
        active[f] = power[f] > threshold;
    return active;
}

bool FarActivityTracker::Add(double framePower)
{
    const double db = 10.0 * std::log10(std::max(framePower, 1e-3));
    // A quantile tracker: up 0.95 dB a frame above it, down 0.05 dB below, so it settles where
    // one frame in twenty is louder. It starts at the first frame that carries anything.
    if (loudDb < -100.0)
        loudDb = db;
    else
        loudDb += db > loudDb ? 0.95 : -0.05;
    const double loud = std::pow(10.0, loudDb / 10.0);
    return framePower > std::max(kAbsoluteFloor, loud * kBelowLoud);
}
