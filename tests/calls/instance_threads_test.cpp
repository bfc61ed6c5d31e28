// Several instances on several threads at once: each must compute what it computes alone. The
// adaptive filter does not depend on the comfort noise, so its energy and taps must match bit for bit.
// The sanitizer suite also runs this under the thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "AECLIB.h"
#include "support/hostile_scenarios.h"
#include "instance/aec_state_view.h"

namespace {

constexpr int kThreads = 4;
constexpr int kFrames = 150;

struct Trace {
    std::vector<float> filterEnergy;  // after every frame, both instances interleaved
    std::vector<float> taps;          // both instances at the end
};

// Two instances (8000 and 16000 Hz) driven frame by frame through one scenario.
Trace RunPair(hostile::Scenario s)
{
    Trace trace;
    AECLIB* pair[2] = {GetAECObject(), GetAECObject()};
    const int16_t rates[2] = {8000, 16000};
    hostile::Frames f;
    for (int k = 0; k < 2; ++k)
        if (pair[k] == nullptr || pair[k]->Init(rates[k]) != 0)
            return trace;
    std::vector<int16_t> out(160);
    for (int64_t i = 0; i < kFrames; ++i) {
        for (int k = 0; k < 2; ++k) {
            const int16_t length = static_cast<int16_t>(rates[k] / 100);
            hostile::MakeFrames(s, rates[k], i, f);
            for (size_t b = 0; b < f.far.size(); ++b)
                pair[k]->PutFarEnd(f.far[b].data(), length, f.farTags[b]);
            pair[k]->ProcessNearEnd(f.near.data(), out.data(), length, f.delayMs);
            float energy = 0.0f;
            pair[k]->GetFilterEnergy(&energy);
            trace.filterEnergy.push_back(energy);
        }
    }
    for (AECLIB* aec : pair) {
        const float* taps = ViewCore(aec).filter.taps;
        trace.taps.insert(trace.taps.end(), taps, taps + kTaps);
        aec->Release();
    }
    return trace;
}

const hostile::Scenario kScenarios[kThreads] = {hostile::Scenario::ClippedSpeech, hostile::Scenario::NearToneBackground,
                                                hostile::Scenario::FarBursts, hostile::Scenario::DelayJumps};

}  // namespace

TEST(InstanceThreads, InstancesOnSeveralThreadsComputeWhatTheyComputeAlone)
{
    std::vector<Trace> alone;
    for (const hostile::Scenario s : kScenarios)
        alone.push_back(RunPair(s));

    std::vector<Trace> together(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            together[t] = RunPair(kScenarios[t]);
        });
    }
    for (std::thread& th : threads)
        th.join();

    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(hostile::Name(kScenarios[t]));
        ASSERT_EQ(alone[t].filterEnergy.size(), 2u * kFrames);
        EXPECT_TRUE(together[t].filterEnergy == alone[t].filterEnergy);
        EXPECT_TRUE(together[t].taps == alone[t].taps);
    }
}
