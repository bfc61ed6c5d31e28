// The whole canceller on a synthetic call: a speech-like far end played into a small room, its echo
// in the microphone with a little background noise, and the delay the host would report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "AECLIB.h"
#include "interface/aec_state_view.h"
#include "support/synthetic_call_signals.h"

namespace {

using synthetic::RoomResponse;
using synthetic::ToSample;
using Noise = synthetic::Xorshift;

// The far end: RMS about 600..2400 in its bursts.
std::vector<double> SpeechLikeFarEnd(int rate, double seconds)
{
    return synthetic::SpeechLike(rate, seconds, 0x2545F491u, 2900.0);
}

struct CallResult {
    double outputAttenuationDb;
    double filterAttenuationDb;
    float filterEnergy;
    double roomEnergy;
};

CallResult RunCall(int16_t rate, double seconds, int16_t delayMs)
{
    const int frame = rate / 100;
    const std::vector<double> far = SpeechLikeFarEnd(rate, seconds);
    const std::vector<double> h = RoomResponse(rate);
    const int bulk = delayMs * rate / 1000;
    Noise background{777u};

    std::vector<int16_t> far16(far.size()), near16(far.size());
    for (size_t n = 0; n < far.size(); ++n)
        far16[n] = ToSample(far[n]);
    for (size_t n = 0; n < far.size(); ++n) {
        double echo = 0.0;
        for (size_t k = 0; k < h.size(); ++k) {
            const long m = static_cast<long>(n) - bulk - static_cast<long>(k);
            if (m >= 0)
                echo += h[k] * far16[m];
        }
        near16[n] = ToSample(echo + 10.0 * background.Next());
    }

    AECLIB* aec = GetAECObject();
    EXPECT_NE(aec, nullptr);
    EXPECT_EQ(aec->Init(rate), 0);
    const CoreState& core = ViewCore(aec);

    // Energies over the last quarter of the call, where the filter has long converged.
    const size_t measureFrom = far.size() * 3 / 4;
    double nearEnergy = 0.0, outputEnergy = 0.0, errorEnergy = 0.0;
    std::vector<int16_t> out(frame);
    for (size_t start = 0; start + frame <= far.size(); start += frame) {
        EXPECT_EQ(aec->PutFarEnd(&far16[start], static_cast<int16_t>(frame), 1), 0);
        EXPECT_EQ(aec->ProcessNearEnd(&near16[start], out.data(), static_cast<int16_t>(frame), delayMs), 0);
        if (start < measureFrom)
            continue;
        // The core's error signal of the frame's last block (the whole frame at 8000 Hz).
        const size_t blockStart = start + frame - 80;
        for (int i = 0; i < 80; ++i)
            errorEnergy += static_cast<double>(core.errorBlock[i]) * core.errorBlock[i];
        for (int i = 0; i < frame; ++i) {
            outputEnergy += static_cast<double>(out[i]) * out[i];
            if (start + i >= blockStart)
                nearEnergy += static_cast<double>(near16[start + i]) * near16[start + i];
        }
    }
    // nearEnergy covers the last block of every frame; the output covers whole frames.
    const double nearWholeFrames = nearEnergy * frame / 80.0;

    CallResult r{};
    r.outputAttenuationDb = 10.0 * std::log10(nearWholeFrames / std::max(outputEnergy, 1.0));
    r.filterAttenuationDb = 10.0 * std::log10(nearEnergy / std::max(errorEnergy, 1.0));
    EXPECT_EQ(aec->GetFilterEnergy(&r.filterEnergy), 0);
    for (double v : h)
        r.roomEnergy += v * v;
    aec->Release();
    return r;
}

}  // namespace

TEST(CoreEndToEnd, EchoOfASpeechLikeFarEndIsCancelled)
{
    for (int16_t rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        const CallResult r = RunCall(rate, 20.0, 60);
        RecordProperty(rate == 8000 ? "attenuation_8k_db" : "attenuation_16k_db",
                       std::to_string(r.outputAttenuationDb));
        std::printf("%d Hz: output attenuation %.1f dB, filter attenuation %.1f dB, filter energy %.4f (room %.4f)\n",
                    rate, r.outputAttenuationDb, r.filterAttenuationDb, r.filterEnergy, r.roomEnergy);
        EXPECT_GT(r.filterAttenuationDb, 30.0);
        EXPECT_GT(r.outputAttenuationDb, 30.0);
        // The taps have taken on the room's energy: far from the start value and near the true one.
        EXPECT_GT(r.filterEnergy, 0.5 * r.roomEnergy);
        EXPECT_LT(r.filterEnergy, 2.0 * r.roomEnergy);
    }
}
