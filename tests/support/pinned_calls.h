// What the pinned whole calls are made of: signals generated in integers only, so that no C runtime's
// sine or exponential can move them, and the digest their outputs are pinned by.
#pragma once
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace pinned {

// The calls are generated in integers only, so that no C runtime's sine or exponential can move them.
struct Random {
    uint32_t state;
    uint32_t Next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // Uniform in -2^15..2^15 - 1.
    int32_t Signed16() { return static_cast<int32_t>(Next() >> 16) - 32768; }
    int32_t Below(int32_t n) { return static_cast<int32_t>(Next() % static_cast<uint32_t>(n)); }
};

inline int16_t Saturate(int64_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// A talker: syllables of 150..400 ms with pauses of 50..300 ms, each at its own level (peak about
// peak / 2..peak), a parabolic envelope over lightly low-passed noise.
inline std::vector<int16_t> Talker(int rate, int seconds, uint32_t seed, int32_t peak)
{
    Random random{seed};
    std::vector<int16_t> out(static_cast<size_t>(rate) * seconds, 0);
    const int32_t ms = rate / 1000;
    int64_t lowpass = 0;
    size_t n = 0;
    while (n < out.size()) {
        const int32_t length = (150 + random.Below(251)) * ms;
        const int32_t pause = (50 + random.Below(251)) * ms;
        const int64_t level = peak / 2 + random.Below(peak / 2 + 1);
        for (int32_t i = 0; i < length && n < out.size(); ++i, ++n) {
            lowpass = (lowpass * 5 + random.Signed16() * 3) / 8;
            const int64_t envelope =
                4 * static_cast<int64_t>(i) * (length - i) * 32768 / (static_cast<int64_t>(length) * length);
            out[n] = Saturate(lowpass * envelope / 32768 * level / 32768);
        }
        n += pause;
    }
    return out;
}

// The far end's path into the microphone: a bulk delay, a direct sound 3 ms after it, three
// reflections and a decaying tail, 26 ms in all; weights in 1/32768.
inline std::vector<int32_t> Room(int rate)
{
    const int32_t ms = rate / 1000;
    std::vector<int32_t> h(26 * ms, 0);
    h[3 * ms] = 13763;
    h[7 * ms] = -6554;
    h[12 * ms] = 3932;
    h[19 * ms] = -2621;
    Random random{12345u};
    int32_t tail = 983;
    for (int32_t k = 4 * ms; k < 26 * ms; ++k, tail = tail * 31 / 32)
        h[k] += tail * random.Signed16() / 32768;
    return h;
}

// far delayed by bulk[n] samples at sample n and played through the room.
inline std::vector<int16_t> Echo(const std::vector<int16_t>& far, const std::vector<int32_t>& room,
                                 const std::vector<int32_t>& bulk)
{
    std::vector<int16_t> echo(far.size());
    for (size_t n = 0; n < far.size(); ++n) {
        int64_t sum = 0;
        for (size_t k = 0; k < room.size(); ++k) {
            const int64_t m = static_cast<int64_t>(n) - bulk[n] - static_cast<int64_t>(k);
            if (m >= 0)
                sum += static_cast<int64_t>(room[k]) * far[m];
        }
        echo[n] = Saturate(sum / 32768);
    }
    return echo;
}

inline std::vector<int16_t> Mix(std::initializer_list<const std::vector<int16_t>*> parts)
{
    std::vector<int16_t> sum((*parts.begin())->size(), 0);
    for (size_t n = 0; n < sum.size(); ++n) {
        int64_t v = 0;
        for (const std::vector<int16_t>* part : parts)
            v += (*part)[n];
        sum[n] = Saturate(v);
    }
    return sum;
}

inline std::vector<int16_t> Background(int rate, int seconds, uint32_t seed, int32_t amplitude)
{
    Random random{seed};
    std::vector<int16_t> out(static_cast<size_t>(rate) * seconds);
    for (int16_t& v : out)
        v = static_cast<int16_t>(random.Signed16() * amplitude / 32768);
    return out;
}

// 64-bit FNV-1a over the bytes of the values, least significant first.
struct Digest {
    uint64_t hash = 1469598103934665603ull;
    void Add(uint32_t value, int bytes)
    {
        for (int b = 0; b < bytes; ++b) {
            hash ^= (value >> (8 * b)) & 0xFF;
            hash *= 1099511628211ull;
        }
    }
    std::string Hex() const
    {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
        return text;
    }
};

}  // namespace pinned
