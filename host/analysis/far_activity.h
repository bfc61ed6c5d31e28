// Which 10 ms far-end frames carry signal: above digital silence and background hiss, within
// 30 dB of the loud frames. A stationary far end (noise, a tone) counts as active throughout.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Frames of the whole recording against its own loud frames (the 95th percentile of power).
std::vector<bool> FarActivity(std::span<const int16_t> far, size_t frameLength);

// The same rule, frame by frame, against a running estimate of the loud frames.
struct FarActivityTracker {
    double loudDb = -1000.0;  // tracked 95th percentile of frame power, dB of squared samples
    bool Add(double framePower);
};
