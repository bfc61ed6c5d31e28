// The whole canceller on a synthetic call: a speech-like far end played into a small room, its echo
// in the microphone with a little background noise, and the delay the host would report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "AECLIB.h"
#include "instance/aec_state_view.h"
#include "support/comfort_noise_test_support.h"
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

namespace {

// FNV-1a over the output samples' bytes.
uint64_t OutputDigest(const std::vector<int16_t>& out)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (int16_t s : out)
        for (int b = 0; b < 2; ++b) {
            h ^= static_cast<uint8_t>(static_cast<uint16_t>(s) >> (8 * b));
            h *= 0x100000001b3ull;
        }
    return h;
}

// 80 samples whose squares sum to exactly energy: 76 at 380, the other four found by search.
std::vector<int16_t> FrameOfEnergy(int64_t energy)
{
    std::vector<int16_t> f(80, 380);
    const int64_t rest = energy - 76 * 380 * 380;
    for (int64_t a = 0; a * a <= rest; ++a)
        for (int64_t b = a; a * a + b * b <= rest; ++b)
            for (int64_t c = b; a * a + b * b + c * c <= rest; ++c) {
                const int64_t d2 = rest - a * a - b * b - c * c;
                const auto d = static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(d2))));
                if (d * d == d2) {
                    f[76] = int16_t(a), f[77] = int16_t(b), f[78] = int16_t(c), f[79] = int16_t(d);
                    return f;
                }
            }
    ADD_FAILURE() << "no four squares for " << rest;
    return f;
}

struct RaisedDelayCall {
    std::vector<int16_t> output;
    int16_t quietCountAfterEdge = 0;
    int16_t queueBeforeEdge = 0, queueAfterEdge = 0;
};

// An 8000 Hz call whose far end murmurs until the estimators restart, then plays a frame right at the
// loudness edge while the host raises the delay from 40 to 600 ms, then talks. The edge frame's power
// lies between 50 times the far floor three blocks into the restart and 50 times the floor that a
// float start-up target would give, so only the true floor counts it as quiet and tops the queue up.
RaisedDelayCall RunRaisedDelayCall()
{
    // The far floor after 15 start-up sub-blocks: 0.99 F + 0.01 x 2605.4 x 1.6f from 2605.4f, in float.
    const double farFloorAfter15 = 0x1.610532p+11;
    const auto edgeEnergy = static_cast<int64_t>(4000.0 * farFloorAfter15);  // just below 50 x floor x 80
    const int rate = 8000, frame = 80, frames = 400;
    const int16_t trueDelayMs = 40;
    const std::vector<double> talk = synthetic::SpeechLike(rate, 4.0, 5u, 2000.0);
    Noise noise{5u};
    RaisedDelayCall r;
    EmptySharedGaussianCache();
    std::thread([&] {
        AECLIB* aec = GetAECObject();
        ASSERT_EQ(aec->Init(rate), 0);
        const FrontEndState& fe = ViewFrontEnd(aec);
        const CoreState& core = ViewCore(aec);
        std::vector<int16_t> far(frame), near(frame), out(frame), played;
        for (int k = 0; k < frames; ++k) {
            const bool restarted = fe.startupMode == 0 && fe.awaitingActivity == 0;
            const bool edge = restarted && core.blockCount == 3;
            for (int i = 0; i < frame; ++i)
                far[i] = ToSample(restarted && core.blockCount > 5 ? talk[k * frame + i] : 170.0 * noise.Next());
            if (edge) {
                far = FrameOfEnergy(edgeEnergy);
                r.queueBeforeEdge = fe.queueCount;
            }
            played.insert(played.end(), far.begin(), far.end());
            aec->PutFarEnd(far.data(), frame, 1);
            if (edge) {
                r.quietCountAfterEdge = fe.quietCount;
                r.queueAfterEdge = fe.queueCount;
            }
            for (int i = 0; i < frame; ++i) {
                const long m = static_cast<long>(played.size()) - frame + i - trueDelayMs * rate / 1000;
                near[i] = ToSample((m >= 0 ? 0.4 * played[m] : 0.0) + 5.0 * noise.Next());
            }
            const int16_t reported = restarted && core.blockCount >= 2 ? 600 : trueDelayMs;
            aec->ProcessNearEnd(near.data(), out.data(), frame, reported);
            r.output.insert(r.output.end(), out.begin(), out.end());
        }
        aec->Release();
    }).join();
    return r;
}

}  // namespace

TEST(CoreEndToEnd, FarFrameAtTheLoudnessEdgeOfTheStartUpFloorIsQuietAndTopsTheQueueUp)
{
    const RaisedDelayCall r = RunRaisedDelayCall();
    EXPECT_GT(r.quietCountAfterEdge, 10);
    EXPECT_GT(r.queueAfterEdge, r.queueBeforeEdge + 1);
    // The whole output, pinned: a float start-up target counts the edge frame as loud, keeps the short
    // queue and changes every frame after it.
    EXPECT_EQ(OutputDigest(r.output), 0xea7cfb8faf4f82cull);
}
