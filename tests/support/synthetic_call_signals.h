// Deterministic signals of a synthetic call, shared by the end-to-end tests and the benchmarks: a
// speech-like talker, a small room's echo path and the conversion to 16-bit samples.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace synthetic {

// Small deterministic generator (xorshift), uniform in [-1, 1).
struct Xorshift {
    uint32_t state;
    double Next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state / 2147483648.0 - 1.0;
    }
};

// How a talker's bursts vary: pauses of 50 ms plus up to 2 x pauseSpread seconds, each burst at
// level x (1 +- levelSpread).
struct BurstSpread {
    double pauseSpread = 0.125;
    double levelSpread = 0.6;
};

// Broadband, lightly coloured noise under a syllable envelope: bursts of 150..400 ms with pauses of
// 50..300 ms, each burst at its own level (level x 0.4..1.6), unless spread says otherwise.
inline std::vector<double> SpeechLike(int rate, double seconds, uint32_t seed, double level, BurstSpread spread = {})
{
    Xorshift noise{seed};
    const int total = static_cast<int>(rate * seconds);
    std::vector<double> out(total, 0.0);
    double lowpass = 0.0;
    int n = 0;
    while (n < total) {
        const int burst = static_cast<int>(rate * (0.15 + 0.125 * (noise.Next() + 1.0)));
        const int pause = static_cast<int>(rate * (0.05 + spread.pauseSpread * (noise.Next() + 1.0)));
        const double burstLevel = level * (1.0 + spread.levelSpread * noise.Next());
        for (int i = 0; i < burst && n < total; ++i, ++n) {
            lowpass = 0.6 * lowpass + noise.Next();
            out[n] = burstLevel * std::sin(3.14159265358979 * i / burst) * lowpass;
        }
        n = std::min(total, n + pause);
    }
    return out;
}

// Direct sound 3 ms after the bulk delay, three reflections and a diffuse tail: 26 ms in all, inside
// the filter's reach at both rates; about -6 dB.
inline std::vector<double> RoomResponse(int rate)
{
    const int ms = rate / 1000;
    std::vector<double> h(26 * ms, 0.0);
    h[3 * ms] = 0.42;
    h[7 * ms] = -0.2;
    h[12 * ms] = 0.12;
    h[19 * ms] = -0.08;
    Xorshift noise{12345u};
    for (int k = 4 * ms; k < 26 * ms; ++k)
        h[k] += 0.03 * std::exp(-(k - 4.0 * ms) / (5.0 * ms)) * noise.Next();
    return h;
}

inline int16_t ToSample(double v) { return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); }

}  // namespace synthetic
