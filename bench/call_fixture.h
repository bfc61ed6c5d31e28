// A synthetic call for the benchmarks: a speech-like far end played into a small room, its echo in
// the microphone after the delay the host reports, a little background noise, and optionally a near
// talker from some point on (double talk).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/synthetic_call_signals.h"

namespace bench {

using synthetic::BurstSpread;
using synthetic::RoomResponse;
using synthetic::SpeechLike;
using synthetic::ToSample;
using synthetic::Xorshift;

struct Call {
    int rate;
    int frame;
    int delayMs;
    std::vector<int16_t> far, near;
    size_t Frames() const { return far.size() / frame; }
};

// A far talker who speaks most of the time, as in a call: pauses of 50 to 90 ms. Chosen on this
// file's far-end seed for about 80 % of adapting sub-blocks at 8000 Hz (0.79; on three other seeds
// 0.78 to 0.81). At 16000 Hz the same far end adapts in 0.63 (0.63 to 0.64 held out): the near-end
// peak test holds the filter in a third of the frames there, which recorded far-end speech does not do.
inline constexpr BurstSpread kSpeechPauses{0.02, 0.6};

// talkerFrom: second from which the near talker speaks, or a negative value for none.
inline Call MakeCall(int rate, double seconds, int delayMs, double talkerFrom, BurstSpread farSpread = {})
{
    Call call{rate, rate / 100, delayMs, {}, {}};
    const std::vector<double> far = SpeechLike(rate, seconds, 0x2545F491u, 2900.0, farSpread);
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
