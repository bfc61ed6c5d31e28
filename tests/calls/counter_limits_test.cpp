// Counters that only grow, preset just below their limits: crossing the limit must behave exactly like
// a count far above every threshold (same output bit for bit), and leave a well-defined value.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "AECLIB.h"
#include "support/comfort_noise_test_support.h"
#include "support/hostile_scenarios.h"
#include "instance/aec_object.h"

namespace {

constexpr int kWarmUpFrames = 100;
constexpr int kFrames = 80;

struct Outcome {
    std::vector<int16_t> output;
    std::vector<float> taps;
    float filterEnergy = 0.0f;
    CoreState core;
    FrontEndState frontEnd;
};

using Preset = std::function<void(AECObject&)>;

// A call with echo; the preset is applied once the canceller has left its start-up.
Outcome RunCall(int16_t rate, const Preset& preset)
{
    auto* aec = static_cast<AECObject*>(GetAECObject());
    auto run = std::make_unique<Outcome>();
    if (aec == nullptr)
        return *run;
    aec->Init(rate);
    const int length = rate / 100;
    std::vector<int16_t> out(length);
    hostile::Frames f;
    for (int64_t i = 0; i < kWarmUpFrames + kFrames; ++i) {
        if (i == kWarmUpFrames)
            preset(*aec);
        hostile::MakeFrames(hostile::Scenario::NearToneBackground, rate, i, f);
        aec->PutFarEnd(f.far[0].data(), static_cast<int16_t>(length), 1);
        aec->ProcessNearEnd(f.near.data(), out.data(), static_cast<int16_t>(length), f.delayMs);
        run->output.insert(run->output.end(), out.begin(), out.end());
    }
    run->taps.assign(aec->core.filter.taps, aec->core.filter.taps + kTaps);
    run->filterEnergy = aec->core.levelTrackers.filterEnergy;
    run->core = aec->core;
    run->frontEnd = aec->frontEnd;
    aec->Release();
    return *run;
}

Outcome RunAlone(int16_t rate, const Preset& preset)
{
    EmptySharedGaussianCache();
    return RunInFreshThread([&] { return RunCall(rate, preset); });
}

struct Case {
    const char* counter;
    Preset nearLimit;  // just below the top of int32
    Preset farAbove;   // far above every threshold, same phase where the phase matters
    std::function<void(const Outcome& nearLimit, const Outcome& farAbove)> check;
};

}  // namespace

TEST(CounterLimits, CrossingTheInt32LimitChangesNothing)
{
    const Case cases[] = {
        {"adaptCount", [](AECObject& a) { a.core.control.adaptCount = INT32_MAX - 40; },
         [](AECObject& a) { a.core.control.adaptCount = 1 << 30; },
         [](const Outcome& n, const Outcome& f) {
             ASSERT_GT(f.core.control.adaptCount, (1 << 30) + 40);  // adapted throughout, no restore
             EXPECT_EQ(n.core.control.adaptCount, INT32_MAX);
         }},
        // 2^31 - 7 and 2^30 + 1 are both 1 modulo 4: the noise-floor windows keep their phase.
        {"blockCount", [](AECObject& a) { a.core.blockCount = INT32_MAX - 6; },
         [](AECObject& a) { a.core.blockCount = (1 << 30) + 1; },
         [](const Outcome& n, const Outcome& f) {
             EXPECT_GT(n.core.blockCount, 1 << 29);
             EXPECT_EQ(n.core.blockCount % 4, f.core.blockCount % 4);
         }},
        {"talkStateRun", [](AECObject& a) { a.core.mix.talkStateRun = INT32_MAX - 40; },
         [](AECObject& a) { a.core.mix.talkStateRun = 1 << 30; },
         [](const Outcome& n, const Outcome& f) {
             ASSERT_GT(f.core.mix.talkStateRun, (1 << 30) + 40);  // no change of talk state meanwhile
             EXPECT_EQ(n.core.mix.talkStateRun, INT32_MAX);
         }},
        {"nearFrameCount", [](AECObject& a) { a.frontEnd.nearFrameCount = INT32_MAX - 10; },
         [](AECObject& a) { a.frontEnd.nearFrameCount = 1 << 30; },
         [](const Outcome& n, const Outcome&) { EXPECT_EQ(n.frontEnd.nearFrameCount, INT32_MAX); }},
    };
    for (const Case& c : cases) {
        for (const int16_t rate : {int16_t(8000), int16_t(16000)}) {
            SCOPED_TRACE(std::string(c.counter) + " at " + std::to_string(rate));
            const Outcome nearLimit = RunAlone(rate, c.nearLimit);
            const Outcome farAbove = RunAlone(rate, c.farAbove);
            EXPECT_TRUE(nearLimit.output == farAbove.output);
            EXPECT_TRUE(nearLimit.taps == farAbove.taps);
            EXPECT_EQ(nearLimit.filterEnergy, farAbove.filterEnergy);
            c.check(nearLimit, farAbove);
        }
    }
}
