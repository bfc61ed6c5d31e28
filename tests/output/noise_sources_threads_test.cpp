#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "support/comfort_noise_test_support.h"
#include "output/comfort_noise_analysis.h"
#include "output/comfort_noise_synthesis.h"

namespace {

constexpr int kBlocks = 200;

std::vector<float> SynthesiseBlocks()
{
    ComfortNoiseState cn;
    ComfortNoiseInit(cn);
    std::vector<float> out(80 * kBlocks);
    for (int b = 0; b < kBlocks; ++b)
        ComfortNoiseSynthesise(cn, out.data() + 80 * b);
    return out;
}

std::vector<float> ShortFills()
{
    std::vector<float> out(4 * kBlocks);
    for (int b = 0; b < kBlocks; ++b)
        FillSharedGaussian(out.data() + 4 * b, 4);
    return out;
}

// Runs f on two new threads released together and returns both results.
template <typename F>
std::pair<std::vector<float>, std::vector<float>> RunTwoAtOnce(F f)
{
    std::atomic<int> ready{0};
    std::vector<float> first, second;
    auto body = [&](std::vector<float>& result) {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        result = f();
    };
    std::thread a(body, std::ref(first));
    std::thread b(body, std::ref(second));
    a.join();
    b.join();
    return {first, second};
}

}  // namespace

// Every fill of an even count swaps only its last pair into the cache, so with no value pending each
// thread sees exactly the noise it would see alone, however the two threads interleave.
TEST(ComfortNoiseThreads, InstancesOnTwoThreadsSynthesiseWhatEachWouldAlone)
{
    EmptySharedGaussianCache();
    const std::vector<float> alone = RunInFreshThread(SynthesiseBlocks);
    const auto [first, second] = RunTwoAtOnce(SynthesiseBlocks);
    EXPECT_TRUE(first == alone);
    EXPECT_TRUE(second == alone);
}

TEST(ComfortNoiseThreads, EachThreadDrawsItsOwnUniformSequence)
{
    EmptySharedGaussianCache();
    const auto [first, second] = RunTwoAtOnce(ShortFills);
    const double expected[] = {-0.52521, 0.52871, 2.57058, -0.60862};
    for (const std::vector<float>* values : {&first, &second}) {
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR((*values)[i], expected[i], 1e-5) << i;
    }
    EXPECT_TRUE(first == second);
}

// Single draws from one thread may take another thread's pending value; they must still be safe.
TEST(ComfortNoiseThreads, SingleDrawsAlongsideFillsStayFinite)
{
    std::atomic<bool> allFinite{true};
    std::thread singles([&] {
        for (int i = 0; i < 2001; ++i)
            if (!std::isfinite(SharedGaussian()))
                allFinite = false;
    });
    std::thread fills([&] {
        float x[80];
        for (int b = 0; b < 50; ++b) {
            FillSharedGaussian(x, 80);
            for (float v : x)
                if (!std::isfinite(v))
                    allFinite = false;
        }
    });
    singles.join();
    fills.join();
    EXPECT_TRUE(allFinite);
}
