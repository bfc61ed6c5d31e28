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

namespace {

// Small deterministic generator (xorshift), uniform in [-1, 1).
struct Noise {
    uint32_t state;
    double Next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state / 2147483648.0 - 1.0;
    }
};

// Broadband, lightly coloured noise under a syllable envelope: bursts of 150..400 ms separated by
// 50..300 ms pauses, each burst with its own level (RMS about 600..2400).
std::vector<double> SpeechLikeFarEnd(int rate, double seconds)
{
    Noise noise{0x2545F491u};
    const int total = static_cast<int>(rate * seconds);
    std::vector<double> out(total, 0.0);
    double lowpass = 0.0;
    int n = 0;
    while (n < total) {
        const int burst = static_cast<int>(rate * (0.15 + 0.125 * (noise.Next() + 1.0)));
        const int pause = static_cast<int>(rate * (0.05 + 0.125 * (noise.Next() + 1.0)));
        const double level = 2900.0 * (1.0 + 0.6 * noise.Next());
        for (int i = 0; i < burst && n < total; ++i, ++n) {
            lowpass = 0.6 * lowpass + noise.Next();
            const double envelope = std::sin(3.14159265358979 * i / burst);
            out[n] = level * envelope * lowpass;
        }
        for (int i = 0; i < pause && n < total; ++i, ++n)
            out[n] = 0.0;
    }
    return out;
}

// Direct sound 3 ms after the bulk delay of the playback and capture path, three reflections and a
// short diffuse tail; about -6 dB.
std::vector<double> RoomResponse(int rate)
{
    const int ms = rate / 1000;
    std::vector<double> h(26 * ms, 0.0);
    h[3 * ms] = 0.42;
    h[7 * ms] = -0.2;
    h[12 * ms] = 0.12;
    h[19 * ms] = -0.08;
    Noise noise{12345u};
    for (int k = 4 * ms; k < 26 * ms; ++k)
        h[k] += 0.03 * std::exp(-(k - 4.0 * ms) / (5.0 * ms)) * noise.Next();
    return h;
}

int16_t ToSample(double v) { return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); }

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
