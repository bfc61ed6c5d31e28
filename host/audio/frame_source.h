// One input stream as 16-bit mono at the processing rate: channel choice or mix-down, rate
// conversion, clipping. Reads in pieces, so memory stays constant whatever the length.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_file.h"
#include "audio/resampler.h"
#include "policy/sample_conversion.h"

class FrameSource {
public:
    // channel 0 mixes all channels down; 1..n picks one.
    FrameSource(AudioReader& reader, int channel, int processingRate);

    // Fills out with the next samples and zeros after the end; returns how many were real.
    size_t Next(std::span<int16_t> out);
    // Reads ahead until `samples` are buffered (or the input ends) and shows them, without
    // consuming them: the next calls of Next return them first.
    std::span<const int16_t> Peek(size_t samples);
    bool Finished();
    int64_t SamplesRead() const { return delivered_; }

private:
    bool Fill(size_t wanted);

    AudioReader& reader_;
    int channel_;
    std::optional<Resampler> resampler_;
    std::vector<float> interleaved_;
    std::vector<float> mono_;
    std::vector<float> converted_;
    std::vector<int16_t> pending_;
    size_t pendingStart_ = 0;
    bool inputEnded_ = false;
    int64_t delivered_ = 0;
};
