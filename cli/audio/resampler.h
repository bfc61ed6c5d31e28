// Mono sample-rate conversion through libsoxr at its high quality (linear phase, 20-bit
// precision: aliasing and imaging at least 120 dB down), fed in pieces.
#pragma once
#include <soxr.h>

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
    struct Deleter {
        void operator()(soxr_t state) const { soxr_delete(state); }
    };
    std::unique_ptr<soxr, Deleter> state_;
    double ratio_;
    std::vector<float> scratch_;
};
