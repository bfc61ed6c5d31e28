/*
 * Builds a synthetic echo path from a seed, with the direct sound followed by a decaying noise
 * tail and ten stronger reflections, and convolves a far-end signal with it after the bulk delay;
 * the draws share one generator, so their order is part of what a seed gives.
 */
#include "synth/room.h"

#include <cmath>

#include "synth/speech_synth.h"

Room MakeRoom(int rate, double bulkDelayMs, double gain, uint64_t seed)
{
    Room room;
    room.rate = rate;
    room.bulkDelaySamples = static_cast<int>(std::lround(bulkDelayMs * rate / 1000.0));
    // 24 ms of response decaying by about 35 dB: a small, fairly dead room, well inside the filter.
    const size_t length = static_cast<size_t>(0.024 * rate);
    room.response.assign(length, 0.0);
    Rng rng(seed);
    const double decayMs = 6.5;
    for (size_t i = 1; i < length; ++i) {
        const double ms = 1000.0 * i / rate;
        room.response[i] = 0.08 * rng.Gaussian() * std::exp(-ms / decayMs);
    }
    for (int r = 0; r < 10; ++r) {
        const double ms = rng.Uniform(1.5, 20.0);
        const size_t at = static_cast<size_t>(ms * rate / 1000.0);
        if (at > 0 && at < length)
            room.response[at] += (rng.Uniform() < 0.5 ? -0.5 : 0.5) * std::exp(-ms / decayMs);
    }
    // Direct sound through a loudspeaker that rolls off the top: a short smoothing kernel.
    room.response[0] += 1.0;
    if (length > 1)
        room.response[1] += 0.35;
    // Scaled last, so the direct sound and the reflections keep their ratio whatever the gain.
    for (double& h : room.response)
        h *= gain;
    return room;
}

std::vector<float> Echo(const Room& room, std::span<const float> far)
{
    std::vector<float> echo(far.size(), 0.0f);
    const size_t delay = static_cast<size_t>(room.bulkDelaySamples);
    for (size_t n = delay; n < far.size(); ++n) {
        double sum = 0.0;
        const size_t source = n - delay;
        // Nothing exists before far[0]: at n = delay a single tap is used, and the full response
        // comes in once source + 1 reaches its length.
        const size_t taps = std::min(room.response.size(), source + 1);
        for (size_t k = 0; k < taps; ++k)
            sum += room.response[k] * far[source - k];
        echo[n] = static_cast<float>(sum);
    }
    return echo;
}
