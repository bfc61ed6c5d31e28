// Mono sample-rate conversion through libsamplerate's best-quality sinc, fed in pieces.
#pragma once
#include <samplerate.h>

#include <memory>
#include <span>
#include <vector>

class Resampler {
public:
    Resampler(int fromRate, int toRate);

    // Converts the next piece; with endOfInput the filter's tail is flushed as well.
    // Appends the converted samples to out.
    void Process(std::span<const float> in, bool endOfInput, std::vector<float>& out);

private:
    struct StateDeleter {
        void operator()(SRC_STATE* state) const { src_delete(state); }
    };
    std::unique_ptr<SRC_STATE, StateDeleter> state_;
    double ratio_;
    std::vector<float> scratch_;
};
