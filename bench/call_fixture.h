// A synthetic call for the benchmarks: a speech-like far end played into a small room, its echo in
// the microphone after the delay the host reports, a little background noise, and optionally a near
// talker from some point on (double talk).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace bench {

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

// Lightly coloured noise under a syllable envelope: bursts of 150..400 ms with pauses of 50..300 ms.
inline std::vector<double> SpeechLike(int rate, double seconds, uint32_t seed, double level)
{
    Xorshift noise{seed};
    const int total = static_cast<int>(rate * seconds);
    std::vector<double> out(total, 0.0);
    double lowpass = 0.0;
    int n = 0;
    while (n < total) {
        const int burst = static_cast<int>(rate * (0.15 + 0.125 * (noise.Next() + 1.0)));
        const int pause = static_cast<int>(rate * (0.05 + 0.125 * (noise.Next() + 1.0)));
        const double burstLevel = level * (1.0 + 0.6 * noise.Next());
        for (int i = 0; i < burst && n < total; ++i, ++n) {
            lowpass = 0.6 * lowpass + noise.Next();
            out[n] = burstLevel * std::sin(3.14159265358979 * i / burst) * lowpass;
        }
        n = std::min(total, n + pause);
    }
    return out;
}

// Direct sound 3 ms after the bulk delay, three reflections and a diffuse tail: 26 ms in all, inside
// the filter's reach at both rates.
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

struct Call {
    int rate;
    int frame;
    int delayMs;
    std::vector<int16_t> far, near;
    size_t Frames() const { return far.size() / frame; }
};

// talkerFrom: second from which the near talker speaks, or a negative value for none.
inline Call MakeCall(int rate, double seconds, int delayMs, double talkerFrom)
{
    Call call{rate, rate / 100, delayMs, {}, {}};
    const std::vector<double> far = SpeechLike(rate, seconds, 0x2545F491u, 2900.0);
    const std::vector<double> talker = SpeechLike(rate, seconds, 0x9E3779B9u, 2400.0);
    const std::vector<double> h = RoomResponse(rate);
    const long bulk = static_cast<long>(delayMs) * rate / 1000;
    Xorshift background{777u};
    auto talking = [&](size_t n) { return talkerFrom >= 0.0 && static_cast<double>(n) >= talkerFrom * rate; };
    call.far.resize(far.size());
    call.near.resize(far.size());
    for (size_t n = 0; n < far.size(); ++n)
        call.far[n] = ToSample(far[n]);
    for (size_t n = 0; n < far.size(); ++n) {
        double echo = 0.0;
        for (size_t k = 0; k < h.size(); ++k) {
            const long m = static_cast<long>(n) - bulk - static_cast<long>(k);
            if (m >= 0)
                echo += h[k] * call.far[m];
        }
        call.near[n] = ToSample(echo + 10.0 * background.Next() + (talking(n) ? talker[n] : 0.0));
    }
    return call;
}

}  // namespace bench
