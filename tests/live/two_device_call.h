// A call across two devices, generated: a speech-like far end of two minutes repeated (far longer
// than any delay searched), its echo through a small room after the bulk delay, sampled on a
// microphone clock `ppm` fast, and noise. The live drift tests and the Python package's streaming
// tests run it; with ppm 0 it is the same call on one clock.
#pragma once
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "audio/drift_resampler.h"
#include "support/synthetic_call_signals.h"

struct TwoDeviceCall {
    int rate = 16000;
    double ppm = 0;
    std::vector<int16_t> far, near;
};

inline TwoDeviceCall MakeTwoDeviceCall(int rate, double ppm, uint32_t seed = 5, int echoDelayMs = 120,
                                       double seconds = 1800.0)
{
    TwoDeviceCall call;
    call.rate = rate;
    call.ppm = ppm;
    constexpr double kTileSeconds = 120.0;
    const size_t tile = static_cast<size_t>(kTileSeconds * rate);
    const std::vector<double> talk = synthetic::SpeechLike(rate, kTileSeconds, seed, 6000.0);
    // Band-limited to 0.42 of the rate, as a codec leaves the far end: the microphone's clock is
    // made by the rate converter, whose own band edge would otherwise be part of the echo path.
    std::vector<double> speech(tile, 0.0);
    constexpr int kLowPassHalf = 48;
    for (int k = -kLowPassHalf; k <= kLowPassHalf; ++k) {
        const double x = 0.84 * k;
        const double h = 0.84 * (k == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x)) *
            (0.5 + 0.5 * std::cos(std::numbers::pi * k / (kLowPassHalf + 1)));
        for (size_t i = 0; i < tile; ++i)
            speech[i] += h * talk[(i + tile - kLowPassHalf + static_cast<size_t>(k + kLowPassHalf)) % tile];
    }
    const std::vector<double> room = synthetic::RoomResponse(rate);
    const size_t n = static_cast<size_t>(seconds * rate);
    const size_t lag = static_cast<size_t>(echoDelayMs * rate / 1000);
    // The echo of the repeated far end is the repeated circular echo of one tile.
    std::vector<float> echoTile(tile);
    for (size_t i = 0; i < tile; ++i) {
        double e = 0.0;
        for (size_t k = 0; k < room.size(); ++k)
            e += room[k] * speech[(i + 2 * tile - lag - k) % tile];
        echoTile[i] = static_cast<float>(e / 32768.0);
    }
    // The far end goes on a second past the microphone: on a slow microphone clock the call's
    // last microphone sample comes 0.36 s of far end later.
    call.far.resize(n + static_cast<size_t>(rate));
    for (size_t i = 0; i < call.far.size(); ++i)
        call.far[i] = synthetic::ToSample(speech[i % tile]);
    std::vector<float> echo(n);
    for (size_t i = 0; i < n; ++i)
        echo[i] = echoTile[i % tile];
    if (ppm != 0)
        echo = ResampleByRatio(echo, DriftRatio(ppm));
    synthetic::Xorshift noise{29};
    call.near.resize(n);
    for (size_t i = 0; i < n; ++i)
        call.near[i] = synthetic::ToSample((i < echo.size() ? echo[i] * 32768.0 : 0.0) + 30.0 * noise.Next());
    return call;
}
