// The whole canceller, output stage included, through the exported interface: what a host hears with
// the far end silent, with echo alone, and with both talkers at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "AECLIB.h"
#include "instance/aec_state_view.h"
#include "support/synthetic_call_signals.h"

namespace {

using synthetic::ToSample;
using Noise = synthetic::Xorshift;

// A talker with somewhat shorter pauses and steadier bursts than the shared one; a different seed is a
// different talker.
std::vector<double> Talker(int rate, double seconds, uint32_t seed, double level)
{
    return synthetic::SpeechLike(rate, seconds, seed, level, {0.1, 0.5});
}

// Direct sound 3 ms after the reported delay, a few reflections; about -7 dB.
std::vector<double> Room(int rate)
{
    const int ms = rate / 1000;
    std::vector<double> h(20 * ms, 0.0);
    h[3 * ms] = 0.4;
    h[6 * ms] = -0.18;
    h[11 * ms] = 0.1;
    h[17 * ms] = -0.06;
    return h;
}

struct Call {
    int rate;
    std::vector<int16_t> far, near;
    std::vector<double> talker, background;
};

// far: the far-end talker (or silence); near: its echo plus the local talker plus background noise.
Call MakeCall(int rate, double seconds, bool farTalks, double talkerFrom, double talkerTo, double noiseRms)
{
    Call c;
    c.rate = rate;
    const size_t total = static_cast<size_t>(rate * seconds);
    const std::vector<double> far = farTalks ? Talker(rate, seconds, 0x2545F491u, 2900.0) : std::vector<double>(total, 0.0);
    std::vector<double> local = Talker(rate, seconds, 0x9E3779B9u, 2500.0);
    for (size_t n = 0; n < total; ++n)
        if (n < talkerFrom * rate || n >= talkerTo * rate)
            local[n] = 0.0;
    const std::vector<double> h = Room(rate);
    const int bulk = 60 * rate / 1000;
    Noise noise{777u};
    c.far.resize(total);
    c.near.resize(total);
    c.talker = local;
    c.background.resize(total);
    for (size_t n = 0; n < total; ++n)
        c.far[n] = ToSample(far[n]);
    for (size_t n = 0; n < total; ++n) {
        double echo = 0.0;
        for (size_t k = 0; k < h.size(); ++k) {
            const long m = static_cast<long>(n) - bulk - static_cast<long>(k);
            if (m >= 0)
                echo += h[k] * c.far[m];
        }
        c.background[n] = noiseRms * std::sqrt(3.0) * noise.Next();
        c.near[n] = ToSample(echo + local[n] + c.background[n]);
    }
    return c;
}

// Per frame: the output, and whether the block the frame ends with was suppressed (4 or 5 sub-blocks).
struct Processed {
    std::vector<int16_t> out;
    std::vector<bool> suppressed;
};

Processed Process(const Call& c)
{
    const int frame = c.rate / 100;
    AECLIB* aec = GetAECObject();
    EXPECT_EQ(aec->Init(static_cast<int16_t>(c.rate)), 0);
    const CoreState& core = ViewCore(aec);
    Processed r;
    r.out.resize(c.near.size());
    for (size_t start = 0; start + frame <= c.near.size(); start += frame) {
        EXPECT_EQ(aec->PutFarEnd(&c.far[start], static_cast<int16_t>(frame), 1), 0);
        EXPECT_EQ(aec->ProcessNearEnd(&c.near[start], &r.out[start], static_cast<int16_t>(frame), 60), 0);
        int flagged = 0;
        for (int k = 0; k < 5; ++k)
            flagged += core.talkStateParams.suppressBySubBlock[k] != 0;
        r.suppressed.push_back(flagged >= 4);
    }
    aec->Release();
    return r;
}

double Energy(const std::vector<int16_t>& x, size_t from, size_t to)
{
    double e = 0.0;
    for (size_t n = from; n < to; ++n)
        e += static_cast<double>(x[n]) * x[n];
    return e;
}

}  // namespace

TEST(OutputEndToEnd, WithTheFarEndSilentTheNearEndPassesUnchanged)
{
    for (int rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        const Call c = MakeCall(rate, 6.0, false, 2.0, 4.0, 300.0);
        const Processed r = Process(c);
        size_t differing = 0;
        for (size_t n = 0; n < c.near.size(); ++n)
            differing += r.out[n] != c.near[n];
        EXPECT_EQ(differing, 0u);
    }
}

TEST(OutputEndToEnd, EchoAloneIsRemovedAndSuppressedStretchesCarryNoiseAtTheBackgroundLevel)
{
    for (int rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        // A quiet room shows how far the echo goes down: the microphone against the output over the
        // last third, long after convergence.
        const Call quiet = MakeCall(rate, 24.0, true, 100.0, 100.0, 15.0);
        const Processed q = Process(quiet);
        const size_t from = quiet.near.size() * 2 / 3;
        const double attenuationDb = 10.0 * std::log10(Energy(quiet.near, from, quiet.near.size()) /
                                                       std::max(Energy(q.out, from, q.out.size()), 1.0));

        // A noisy room shows what replaces the residual echo: in frames whose last block was
        // suppressed, the output is comfort noise and should sound like the room's background.
        const double noiseRms = 60.0;
        const Call noisy = MakeCall(rate, 24.0, true, 100.0, 100.0, noiseRms);
        const Processed r = Process(noisy);
        const size_t frame = rate / 100;
        double suppressedEnergy = 0.0;
        size_t suppressedSamples = 0;
        for (size_t f = 0; f < r.suppressed.size(); ++f) {
            if (!r.suppressed[f])
                continue;
            const size_t end = (f + 1) * frame;
            suppressedEnergy += Energy(r.out, end - 80, end);
            suppressedSamples += 80;
        }
        ASSERT_GT(suppressedSamples, 2000u);
        const double noiseRatioDb = 10.0 * std::log10(suppressedEnergy / suppressedSamples / (noiseRms * noiseRms));
        std::printf("%d Hz: echo attenuation %.1f dB; %zu suppressed samples at %+.1f dB re the background\n", rate,
                    attenuationDb, suppressedSamples, noiseRatioDb);
        EXPECT_GT(attenuationDb, 25.0);
        EXPECT_GT(noiseRatioDb, -6.0);
        EXPECT_LT(noiseRatioDb, 6.0);
    }
}

TEST(OutputEndToEnd, InDoubleTalkTheLocalTalkerComesThrough)
{
    for (int rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        const Call c = MakeCall(rate, 24.0, true, 14.0, 20.0, 30.0);
        const Processed r = Process(c);
        // Over the double talk: how much of the local talker is in the output (its projection on the
        // talker; syllable onsets in NoNearSpeech and the hangover lose some of it by design), and how
        // strongly the output follows the talker (normalised correlation).
        const size_t from = static_cast<size_t>(14.5 * rate), to = static_cast<size_t>(20.0 * rate);
        double talkerEnergy = 0.0, cross = 0.0;
        for (size_t n = from; n < to; ++n) {
            talkerEnergy += c.talker[n] * c.talker[n];
            cross += r.out[n] * c.talker[n];
        }
        const double gain = cross / talkerEnergy;
        const double correlation = cross / std::sqrt(talkerEnergy * Energy(r.out, from, to));
        std::printf("%d Hz: local talker in the output at gain %.2f, correlation %.2f\n", rate, gain, correlation);
        EXPECT_GT(gain, 0.45);
        EXPECT_LT(gain, 1.2);
        EXPECT_GT(correlation, 0.6);
    }
}
