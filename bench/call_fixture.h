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

// A far talker who speaks most of the time, as in a call, over the far end's own background: pauses
// of 50 to 150 ms and a floor of uniform noise of +-30 (about -66 dBFS) under the speech. A recorded far
// end never falls to digital silence; where it does (the earlier call), the near end's background is
// louder than the far-end peaks once 6 blocks of silence have passed, and the peak test takes it for
// double talk: 30 ms at 16000 Hz, so that a third of the frames held the filter there, against 60 ms
// at 8000 Hz. Chosen on this file's far-end seed for adapting shares inside those of recorded far-end
// speech (0.75 to 0.85): 0.85 at 8000 Hz and 0.77 at 16000 Hz; on three other seeds 0.83 to 0.85 and
// 0.76 to 0.78 (bench/README.md).
inline constexpr BurstSpread kSpeechPauses{0.05, 0.6};
inline constexpr double kSpeechFarFloor = 30.0;

// talkerFrom: second from which the near talker speaks, or a negative value for none. farFloor: the
// amplitude of the far end's background noise (none by default, as in the earlier calls).
inline Call MakeCall(int rate, double seconds, int delayMs, double talkerFrom, BurstSpread farSpread = {},
                     double farFloor = 0.0, uint32_t farSeed = 0x2545F491u)
{
    Call call{rate, rate / 100, delayMs, {}, {}};
    const std::vector<double> far = SpeechLike(rate, seconds, farSeed, 2900.0, farSpread);
    const std::vector<double> talker = SpeechLike(rate, seconds, 0x9E3779B9u, 2400.0);
    const std::vector<double> h = RoomResponse(rate);
    const long bulk = static_cast<long>(delayMs) * rate / 1000;
    Xorshift background{777u};
    Xorshift farBackground{farSeed ^ 0x51ED270Bu};
    auto talking = [&](size_t n) { return talkerFrom >= 0.0 && static_cast<double>(n) >= talkerFrom * rate; };
    call.far.resize(far.size());
    call.near.resize(far.size());
    for (size_t n = 0; n < far.size(); ++n)
        call.far[n] = ToSample(far[n] + (farFloor > 0.0 ? farFloor * farBackground.Next() : 0.0));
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
