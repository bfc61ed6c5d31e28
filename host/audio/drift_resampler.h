// The far end moved onto the microphone's clock: resampled at a fixed ratio of output to input
// samples (1 + drift), through libsoxr at its high quality, fed in pieces. A far end whose echo
// arrives later and later (drift > 0) is stretched, one that arrives earlier squeezed; the
// output starts at the same instant as the input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "audio/resampler.h"

// Output samples per input sample for a drift in parts per million.
inline double DriftRatio(double ppm) { return 1.0 + ppm * 1e-6; }

// A whole signal at the ratio, its tail included.
std::vector<float> ResampleByRatio(std::span<const float> x, double ratio);
std::vector<int16_t> ResampleByRatio(std::span<const int16_t> x, double ratio);

class FrameSource;

// A far-end stream moved onto the microphone's clock, read as FrameSource is: 16-bit frames
// at the processing rate, zeros after the end. The stream is taken in pieces of 4096 samples
// whatever is read, so the bits depend on the stream and the ratio alone.
class DriftCorrectedSource {
public:
    // Fills its span with the stream's next samples, zeros after the end; returns how many were real.
    using Read = std::function<size_t(std::span<int16_t>)>;

    DriftCorrectedSource(FrameSource& source, double ratio);
    DriftCorrectedSource(Read read, double ratio);

    // Fills out with the next samples and zeros after the end; returns how many were real.
    size_t Next(std::span<int16_t> out);
    // Reads ahead until `samples` are buffered (or the input ends) and shows them.
    std::span<const int16_t> Peek(size_t samples);

private:
    void Fill(size_t wanted);

    Read read_;
    Resampler resampler_;  // from 1 to the ratio
    std::vector<int16_t> piece_;
    std::vector<float> in_, out_;
    std::vector<int16_t> pending_;
    size_t pendingStart_ = 0;
    bool ended_ = false;
};

// A whole far end at the processing rate moved as DriftCorrectedSource moves it (the bits process
// gives the canceller), its tail included.
std::vector<int16_t> DriftCorrected(std::span<const int16_t> far, double ratio);
