// Mono sample-rate conversion through libsoxr at its high quality (linear phase, 20-bit
// precision: aliasing and imaging at least 120 dB down), fed in pieces.
#pragma once
#include <soxr.h>

#include <memory>
#include <span>
#include <vector>

class Resampler {
public:
    // The rates need only be in proportion: (1, 1 + drift) moves a signal onto another clock.
    Resampler(double fromRate, double toRate);

    // Converts the next piece; with endOfInput the filter's tail is flushed as well.
    // Appends the converted samples to out.
    void Process(std::span<const float> in, bool endOfInput, std::vector<float>& out);

private:
    struct Deleter {
        void operator()(soxr_t state) const { soxr_delete(state); }
    };
    std::unique_ptr<soxr, Deleter> state_;
    std::vector<float> scratch_;
};

// A whole signal from one rate to another, its tail included; unchanged when the rates agree.
inline std::vector<float> ResampleWhole(std::span<const float> x, int fromRate, int toRate)
{
    if (fromRate == toRate)
        return {x.begin(), x.end()};
    Resampler resampler(fromRate, toRate);
    std::vector<float> out;
    resampler.Process(x, true, out);
    return out;
}
