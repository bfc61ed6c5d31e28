// Hostile input through the exported interface at both rates: every float of the state stays finite,
// the filter energy stays in its range, and a replay gives the same output bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "AECLIB.h"
#include "support/comfort_noise_test_support.h"
#include "support/hostile_scenarios.h"
#include "instance/aec_state_finite.h"

namespace {

constexpr int kFrames = 300;  // 3 s

struct Outcome {
    std::vector<int16_t> output;
    std::string failure;  // first broken property, empty when none
};

// Runs a clipped call through the instance at the other rate and then at this one, so that a later
// Init has plenty to clear.
void Dirty(AECLIB* aec, int16_t rate)
{
    hostile::Frames f;
    for (const int16_t r : {int16_t(rate == 8000 ? 16000 : 8000), rate}) {
        const int length = r / 100;
        std::vector<int16_t> out(length);
        aec->Init(r);
        for (int64_t i = 0; i < 150; ++i) {
            hostile::MakeFrames(hostile::Scenario::ClippedSpeech, r, i + 1000, f);
            for (const auto& far : f.far)
                aec->PutFarEnd(far.data(), static_cast<int16_t>(length), 1);
            aec->ProcessNearEnd(f.near.data(), out.data(), static_cast<int16_t>(length), f.delayMs);
        }
    }
}

Outcome RunScenario(AECLIB* aec, hostile::Scenario s, int16_t rate)
{
    Outcome run;
    hostile::Frames f;
    const int length = rate / 100;
    std::vector<int16_t> out(length);
    aec->Init(rate);
    bool inRange = false;
    for (int64_t i = 0; i < kFrames && run.failure.empty(); ++i) {
        hostile::MakeFrames(s, rate, i, f);
        for (size_t b = 0; b < f.far.size(); ++b)
            if (aec->PutFarEnd(f.far[b].data(), static_cast<int16_t>(length), f.farTags[b]) != 0)
                run.failure = "PutFarEnd refused a valid frame";
        const int32_t expected = f.delayMs < 10 || f.delayMs > 1100 ? -2 : 0;
        if (aec->ProcessNearEnd(f.near.data(), out.data(), static_cast<int16_t>(length), f.delayMs) != expected)
            run.failure = "ProcessNearEnd result";
        run.output.insert(run.output.end(), out.begin(), out.end());

        if (const char* field = FirstNonFiniteField(aec))
            run.failure = std::string("non-finite ") + field + " at frame " + std::to_string(i);
        float energy = -1.0f;
        aec->GetFilterEnergy(&energy);
        const bool within = energy >= 0.001f && energy <= 30.0f;
        if (inRange && !within)
            run.failure = "filter energy left 0.001..30: " + std::to_string(energy);
        inRange = inRange || within;
    }
    if (run.failure.empty() && !inRange)
        run.failure = "filter energy never within 0.001..30";
    return run;
}

// The measured run in a fresh thread with an empty shared cache, so the comfort noise draws the same
// values; a dirty instance is first driven elsewhere and must then give the same output after Init.
Outcome RunAlone(hostile::Scenario s, int16_t rate, bool dirty)
{
    AECLIB* aec = GetAECObject();
    if (aec == nullptr)
        return Outcome{{}, "no instance"};
    if (dirty)
        RunInFreshThread([&] { Dirty(aec, rate); return 0; });
    EmptySharedGaussianCache();
    Outcome run = RunInFreshThread([&] { return RunScenario(aec, s, rate); });
    aec->Release();
    return run;
}

}  // namespace

TEST(HostileSignals, StateStaysFiniteAndRunsReplayExactly)
{
    for (const hostile::Scenario s : hostile::kAllScenarios) {
        for (const int16_t rate : {int16_t(8000), int16_t(16000)}) {
            SCOPED_TRACE(std::string(hostile::Name(s)) + " at " + std::to_string(rate));
            const Outcome first = RunAlone(s, rate, false);
            EXPECT_EQ(first.failure, "");
            const Outcome replay = RunAlone(s, rate, true);
            EXPECT_EQ(replay.failure, "");
            ASSERT_EQ(first.output.size(), replay.output.size());
            EXPECT_TRUE(first.output == replay.output);
        }
    }
}
