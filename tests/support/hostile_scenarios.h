// What a host may hand the canceller, frame by frame: hostile signals, delays, tags and far-end bursts
// around a speech-like call through a small echo path. Every sample is a pure function of its index,
// so a stream can be replayed from any frame. Shared by the hostile-signal tests and the soak.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace hostile {

enum class Scenario {
    Silence,
    FarSquareFullScale,
    NearSquareFullScale,
    FarMinimumRuns,
    NearMinimumRuns,
    DcOffsets,
    NearToneBackground,
    ClippedSpeech,
    FarEqualsNear,
    DelayJumps,
    TagsCycle,
    FarBursts,
    RaisedCosineBackground,
};

inline constexpr Scenario kAllScenarios[] = {
    Scenario::Silence,         Scenario::FarSquareFullScale, Scenario::NearSquareFullScale,
    Scenario::FarMinimumRuns,  Scenario::NearMinimumRuns,    Scenario::DcOffsets,
    Scenario::NearToneBackground, Scenario::ClippedSpeech,   Scenario::FarEqualsNear,
    Scenario::DelayJumps,      Scenario::TagsCycle,          Scenario::FarBursts,
    Scenario::RaisedCosineBackground,
};

inline std::string_view Name(Scenario s)
{
    switch (s) {
    case Scenario::Silence: return "silence";
    case Scenario::FarSquareFullScale: return "far-end full-scale square";
    case Scenario::NearSquareFullScale: return "near-end full-scale square";
    case Scenario::FarMinimumRuns: return "far-end -32768 runs";
    case Scenario::NearMinimumRuns: return "near-end -32768 runs";
    case Scenario::DcOffsets: return "dc offsets";
    case Scenario::NearToneBackground: return "near-end tone background";
    case Scenario::ClippedSpeech: return "clipped speech";
    case Scenario::FarEqualsNear: return "far end equals near end";
    case Scenario::DelayJumps: return "delay jumps 0 / 2000 ms";
    case Scenario::TagsCycle: return "tags 0 1 2 -1";
    case Scenario::FarBursts: return "far-end bursts 0..20";
    case Scenario::RaisedCosineBackground: return "raised-cosine pulse background";
    }
    return "?";
}

// Uniform in [-1, 1) from an index (a 32-bit integer hash).
inline double Hash(int64_t n, uint32_t salt)
{
    uint32_t x = static_cast<uint32_t>(n) * 0x9E3779B1u ^ salt;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x / 2147483648.0 - 1.0;
}

inline int16_t Saturate(double v) { return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); }

// Syllables of 250 ms every 350 ms, each with its own level (RMS roughly 500..2500), coloured noise inside.
inline double Speech(int64_t n, int rate)
{
    if (n < 0)
        return 0.0;
    const int64_t period = rate * 35 / 100;
    const int64_t on = rate / 4;
    const int64_t syllable = n / period;
    const int64_t phase = n % period;
    if (phase >= on)
        return 0.0;
    const double level = 2600.0 * (1.0 + 0.6 * Hash(syllable, 7u));
    const double envelope = std::sin(3.14159265358979 * static_cast<double>(phase) / static_cast<double>(on));
    const double carrier = (Hash(n, 1u) + 0.8 * Hash(n - 1, 1u) + 0.5 * Hash(n - 2, 1u)) / 1.4;
    return level * envelope * carrier;
}

// The loudspeaker-to-microphone path: the bulk delay, then a direct sound and one reflection.
inline double Echo(double (*far)(int64_t, int), int64_t n, int rate, int delayMs)
{
    const int64_t d = static_cast<int64_t>(rate) * delayMs / 1000;
    const int ms = rate / 1000;
    return 0.45 * far(n - d - 2 * ms, rate) - 0.2 * far(n - d - 9 * ms, rate);
}

inline double SquareFullScale(int64_t n, int rate) { return (n * 400 / rate) % 2 == 0 ? 32767.0 : -32767.0; }

// Half-second runs of -32768 between stretches of speech.
inline double MinimumRuns(int64_t n, int rate) { return (n / (rate / 2)) % 2 == 0 ? -32768.0 : Speech(n, rate); }

inline double ClippedFar(int64_t n, int rate) { return std::clamp(8.0 * Speech(n, rate), -32768.0, 32767.0); }

struct Frames {
    std::vector<std::vector<int16_t>> far;  // handed over before the near-end frame, in order
    std::vector<int16_t> farTags;
    std::vector<int16_t> near;
    int16_t delayMs = 0;
};

inline constexpr int kEchoDelayMs = 80;

// The host's calls for near-end frame `index` of a scenario at `rate`. Far-end frames are numbered by
// their own count, which runs ahead of or behind the near end only in the burst scenario.
inline void MakeFrames(Scenario s, int rate, int64_t index, Frames& f)
{
    const int length = rate / 100;
    const int64_t start = index * length;
    int bursts = 1;
    int64_t farStart = start;
    if (s == Scenario::FarBursts) {
        // Every count from 0 to 20 once in each 21 frames, shuffled; the far stream runs at its own pace.
        auto burstAt = [](int64_t i) { return static_cast<int>(i * 8 % 21); };
        bursts = burstAt(index);
        farStart = index / 21 * 210;
        for (int64_t i = index / 21 * 21; i < index; ++i)
            farStart += burstAt(i);
        farStart *= length;
    }
    f.far.assign(bursts, std::vector<int16_t>(length));
    f.farTags.assign(bursts, 1);
    f.near.assign(length, 0);
    f.delayMs = kEchoDelayMs;

    auto speechEcho = [&](int64_t n) { return Echo(Speech, n, rate, kEchoDelayMs); };
    for (int b = 0; b < bursts; ++b) {
        for (int i = 0; i < length; ++i) {
            const int64_t n = farStart + static_cast<int64_t>(b) * length + i;
            double v = Speech(n, rate);
            switch (s) {
            case Scenario::Silence: case Scenario::RaisedCosineBackground: v = 0.0; break;
            case Scenario::FarSquareFullScale: v = SquareFullScale(n, rate); break;
            case Scenario::FarMinimumRuns: v = MinimumRuns(n, rate); break;
            case Scenario::DcOffsets: v += 12000.0; break;
            case Scenario::ClippedSpeech: v = ClippedFar(n, rate); break;
            default: break;
            }
            f.far[b][i] = Saturate(v);
        }
    }
    for (int i = 0; i < length; ++i) {
        const int64_t n = start + i;
        double v = speechEcho(n) + 30.0 * Hash(n, 99u);
        switch (s) {
        case Scenario::Silence: v = 0.0; break;
        case Scenario::FarSquareFullScale: v = Echo(SquareFullScale, n, rate, kEchoDelayMs); break;
        case Scenario::NearSquareFullScale: v = SquareFullScale(n, rate); break;
        case Scenario::FarMinimumRuns: v = Echo(MinimumRuns, n, rate, kEchoDelayMs); break;
        case Scenario::NearMinimumRuns: v = (n / (rate / 2)) % 2 == 0 ? -32768.0 : v; break;
        case Scenario::DcOffsets: v += -9000.0; break;
        case Scenario::NearToneBackground: v += 1500.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * n / rate); break;
        case Scenario::ClippedSpeech: v = std::clamp(3.0 * Echo(ClippedFar, n, rate, kEchoDelayMs), -32768.0, 32767.0); break;
        case Scenario::FarEqualsNear: v = f.far.empty() ? 0.0 : f.far[0][i]; break;
        case Scenario::RaisedCosineBackground: {
            // One smooth swell per frame: a background whose lags are all but singular at order 8.
            const double p = std::sin(3.14159265358979 * i / (length - 1));
            v = 2000.0 * p * p * p * p;
            break;
        }
        default: break;
        }
        f.near[i] = Saturate(v);
    }
    if (s == Scenario::DelayJumps)
        f.delayMs = index % 2 == 0 ? 0 : 2000;
    if (s == Scenario::TagsCycle) {
        static constexpr int16_t kTags[] = {0, 1, 2, -1};
        for (int16_t& t : f.farTags)
            t = kTags[index % 4];
    }
}

}  // namespace hostile
