// Pinned whole-call output, like a codec's reference vectors: generated calls run through the whole
// canceller at every processor level, and a digest of every output sample and of the filter energy
// after every frame is compared with the one recorded here. The other tests bound what the canceller
// achieves; this one catches any change of bits, even one that every build makes alike. A digest may
// change only in a commit that says why the output moved (see DEVELOPERS.md).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AECLIB.h"
#include "dsp/processor_level.h"
#include "support/comfort_noise_test_support.h"
#include "support/pinned_calls.h"
#include "support/processor_levels.h"

namespace {

using namespace pinned;

// What the host hands over: both streams, and per frame the reported delay and the far-end tag.
struct Call {
    std::vector<int16_t> far, near;
    std::vector<int16_t> delayMs, tags;
};

enum class Scenario { Echo, DoubleTalk, Silence, NearTalkerAlone, DelayChanges, FarBursts };

const char* Name(Scenario s)
{
    switch (s) {
    case Scenario::Echo: return "echo of a talker in a room";
    case Scenario::DoubleTalk: return "double talk";
    case Scenario::Silence: return "silence";
    case Scenario::NearTalkerAlone: return "near-end talker alone";
    case Scenario::DelayChanges: return "delay changes";
    case Scenario::FarBursts: return "far-end bursts";
    }
    return "?";
}

constexpr int kSeconds = 6;

Call MakeCall(Scenario s, int rate)
{
    const int32_t frame = rate / 100;
    const size_t frames = static_cast<size_t>(kSeconds) * 100;
    const size_t samples = frames * frame;
    Call call;
    call.delayMs.assign(frames, 60);
    call.tags.assign(frames, 1);
    std::vector<int32_t> bulk(samples, 60 * rate / 1000);
    const std::vector<int16_t> background = Background(rate, kSeconds, 777u, 40);
    const std::vector<int16_t> silence(samples, 0);

    call.far = Talker(rate, kSeconds, 0x2545F491u, 9000);
    switch (s) {
    case Scenario::Silence:
        call.far = silence;
        call.near = silence;
        return call;
    case Scenario::NearTalkerAlone: {
        call.far = silence;
        const std::vector<int16_t> talker = Talker(rate, kSeconds, 0x1B873593u, 7000);
        call.near = Mix({&talker, &background});
        return call;
    }
    case Scenario::FarBursts:
        // 100 ms loud bursts every 700 ms, silence between; the tag forbids learning from every fifth burst.
        for (size_t n = 0; n < samples; ++n)
            if (n % (7 * frame * 10) >= static_cast<size_t>(10 * frame))
                call.far[n] = 0;
            else
                call.far[n] = Saturate(3 * call.far[n]);
        for (size_t f = 0; f < frames; ++f)
            if (f / 70 % 5 == 4)
                call.tags[f] = 0;
        break;
    case Scenario::DelayChanges:
        // The echo path's delay moves twice, and the host's report follows it a little later.
        for (size_t n = 0; n < samples; ++n)
            bulk[n] = (n < samples / 3 ? 60 : n < 2 * samples / 3 ? 140 : 40) * rate / 1000;
        for (size_t f = 0; f < frames; ++f)
            call.delayMs[f] = static_cast<int16_t>(f < frames / 3 + 20 ? 60 : f < 2 * frames / 3 + 20 ? 140 : 40);
        break;
    default:
        break;
    }
    const std::vector<int16_t> echo = Echo(call.far, Room(rate), bulk);
    if (s == Scenario::DoubleTalk) {
        std::vector<int16_t> talker = Talker(rate, kSeconds, 0x1B873593u, 7000);
        std::fill(talker.begin(), talker.begin() + samples / 3, 0);  // the filter converges first
        call.near = Mix({&echo, &talker, &background});
    } else {
        call.near = Mix({&echo, &background});
    }
    return call;
}

struct CallDigests {
    std::string output;
    std::string filterEnergy;
};

CallDigests RunCall(const Call& call, int16_t rate)
{
    const int16_t frame = static_cast<int16_t>(rate / 100);
    AECLIB* aec = GetAECObject();
    EXPECT_NE(aec, nullptr);
    EXPECT_EQ(aec->Init(rate), 0);
    Digest output, energy;
    std::vector<int16_t> out(frame);
    for (size_t f = 0; f < call.delayMs.size(); ++f) {
        const size_t start = f * frame;
        EXPECT_EQ(aec->PutFarEnd(&call.far[start], frame, call.tags[f]), 0);
        EXPECT_EQ(aec->ProcessNearEnd(&call.near[start], out.data(), frame, call.delayMs[f]), 0);
        for (const int16_t v : out)
            output.Add(static_cast<uint16_t>(v), 2);
        float e = 0.0f;
        aec->GetFilterEnergy(&e);
        uint32_t bits;
        std::memcpy(&bits, &e, sizeof bits);
        energy.Add(bits, 4);
    }
    aec->Release();
    return {output.Hex(), energy.Hex()};
}

// Every processor level gives the digests of the row.
struct Pinned {
    Scenario scenario;
    int16_t rate;
    const char* output;
    const char* filterEnergy;
};

constexpr Pinned kPinned[] = {
    {Scenario::Echo, 8000, "55811304f2577519", "843a873890876ac0"},
    {Scenario::Echo, 16000, "27cbdf829518752e", "052c1cf349893abf"},
    {Scenario::DoubleTalk, 8000, "04743462c091ee02", "1507de632d969401"},
    {Scenario::DoubleTalk, 16000, "50cd02f9102a69df", "5426e2cfd55fd729"},
    {Scenario::Silence, 8000, "266b3312cb1d9783", "7cd937b89ca46b50"},
    {Scenario::Silence, 16000, "f36cbe2231ce2b83", "d987556454291169"},
    {Scenario::NearTalkerAlone, 8000, "d859f26f5a071535", "7cd937b89ca46b50"},
    {Scenario::NearTalkerAlone, 16000, "443c253d69d7369c", "d987556454291169"},
    {Scenario::DelayChanges, 8000, "a0dcc6d8ff93db8f", "afc115c49d22b52b"},
    {Scenario::DelayChanges, 16000, "f83797beb93ea7bb", "bfb3a2b496617423"},
    {Scenario::FarBursts, 8000, "065bfbbfa709b1f8", "ee5c3a3615027f8a"},
    {Scenario::FarBursts, 16000, "dbebc266bb897255", "597d7652c01fcf50"},
};

}  // namespace

TEST(PinnedOutput, EveryCallGivesItsRecordedDigestsAtEveryProcessorLevel)
{
    std::string ran, missing;
    for (const ProcessorLevel level : kAllProcessorLevels) {
        if (!SetProcessorLevel(level)) {
            missing += std::string(" ") + ProcessorLevelName(level);  // not built, or the processor lacks it
            continue;
        }
        ran += std::string(" ") + ProcessorLevelName(level);
        for (const Pinned& p : kPinned) {
            SCOPED_TRACE(testing::Message() << Name(p.scenario) << " at " << p.rate << " Hz, " << ProcessorLevelName(level));
            const Call call = MakeCall(p.scenario, p.rate);
            // A fresh thread with nothing pending in the shared cache draws the comfort noise a fresh
            // process draws, whatever ran before.
            EmptySharedGaussianCache();
            const CallDigests d = RunInFreshThread([&] { return RunCall(call, p.rate); });
            EXPECT_TRUE(d.output == p.output && d.filterEnergy == p.filterEnergy)
                << "this build gives {..., " << p.rate << ", \"" << d.output << "\", \"" << d.filterEnergy << "\"}";
        }
    }
    SetProcessorLevel(DetectedProcessorLevel());
    ReportLevelsChecked("pinned calls", ran, missing);
    EXPECT_FALSE(ran.empty());
}
