#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "support/comfort_noise_test_support.h"
#include "output/comfort_noise_analysis.h"
#include "output/comfort_noise_synthesis.h"
#include "support/processor_levels.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

ComfortNoiseState FreshState()
{
    ComfortNoiseState cn;
    memset(&cn, 0xFF, sizeof cn);
    ComfortNoiseInit(cn);
    return cn;
}

}  // namespace

TEST(ComfortNoiseSynthesis, SeedNextIsTheMaskedCongruentialStep)
{
    int32_t seed = 777;
    for (int32_t expected : {53666614, 142585919, 2054313332, 827937253}) {
        EXPECT_EQ(SeedNext(&seed), expected);
        EXPECT_EQ(seed, expected);
    }
}

// A run of seeded values is the single draws in a row, bit for bit, for runs shorter and longer than
// the eight a block takes, and leaves the seed where they leave it.
TEST(ComfortNoiseSynthesis, SeededRunsAreSingleDrawsInARow)
{
    for (const int32_t n : {1, 8, 9, 21}) {
        SCOPED_TRACE(n);
        int32_t runSeed = 4242, singleSeed = 4242;
        std::vector<double> run(n);
        SeededGaussians(0.5f, 0.02f, &runSeed, run.data(), n);
        for (int32_t i = 0; i < n; ++i)
            EXPECT_EQ(std::bit_cast<uint64_t>(run[i]), std::bit_cast<uint64_t>(SeededGaussian(0.5f, 0.02f, &singleSeed)));
        EXPECT_EQ(runSeed, singleSeed);
    }
}

TEST(ComfortNoiseSynthesis, SeededGaussianTakesTwoSeedStepsPerValue)
{
    int32_t seed = 777;
    EXPECT_NEAR(SeededGaussian(0.0f, 0.02f, &seed), 0.0220125, 1e-7);
    EXPECT_EQ(seed, 142585919);
    int32_t shifted = 777;
    EXPECT_NEAR(SeededGaussian(5.0f, 0.02f, &shifted), 5.0220125, 1e-6);
}

TEST(ComfortNoiseSynthesis, SharedGaussianFollowsThePolarMethodInAFreshThread)
{
    EmptySharedGaussianCache();
    // The first pair (41, 18467) lies outside the unit circle and is drawn again.
    const std::vector<double> values = RunInFreshThread([] {
        std::vector<double> v;
        for (int i = 0; i < 4; ++i)
            v.push_back(SharedGaussian());
        return v;
    });
    const double expected[] = {-0.52521, 0.52871, 2.57058, -0.60862};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(values[i], expected[i], 1e-5) << i;

    // The fill is the same sequence, stored as floats; an empty fill stores nothing.
    const std::vector<float> filled = RunInFreshThread([] {
        std::vector<float> x(6, kNaN);
        FillSharedGaussian(x.data(), 0);
        FillSharedGaussian(x.data(), -1);
        FillSharedGaussian(x.data(), 4);
        return x;
    });
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(filled[i], static_cast<float>(values[i])) << i;
    EXPECT_TRUE(std::isnan(filled[4]) && std::isnan(filled[5]));
}

// Fills of any length, split anywhere, starting with or without a pending value, give the values of
// single draws in a row, and leave the same value pending for the next draw.
TEST(ComfortNoiseSynthesis, FillsOfAnyLengthAreSingleDrawsInARow)
{
    struct Case {
        bool pendingFirst;
        std::vector<int> fills;
    };
    const Case cases[] = {
        {false, {1}},       {false, {3, 1}},      {true, {1, 1}},      {true, {2}},
        {false, {80, 80}},  {true, {79, 81}},     {false, {63, 64, 65}}, {true, {200, 1}},
    };
    for (const Case& c : cases) {
        int total = 0;
        for (int n : c.fills)
            total += n;
        auto draw = [&](bool useFill) {
            EmptySharedGaussianCache();
            return RunInFreshThread([&] {
                std::vector<float> out;
                if (c.pendingFirst)
                    out.push_back(static_cast<float>(SharedGaussian()));
                for (int n : c.fills) {
                    std::vector<float> x(n);
                    if (useFill) {
                        FillSharedGaussian(x.data(), n);
                    } else {
                        for (float& v : x)
                            v = static_cast<float>(SharedGaussian());
                    }
                    out.insert(out.end(), x.begin(), x.end());
                }
                out.push_back(static_cast<float>(SharedGaussian()));  // what the fills left pending
                return out;
            });
        };
        const std::vector<float> single = draw(false), filled = draw(true);
        ASSERT_EQ(filled.size(), static_cast<size_t>(total + c.pendingFirst + 1));
        for (size_t i = 0; i < single.size(); ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(filled[i]), std::bit_cast<uint32_t>(single[i]))
                << "case with " << c.fills.size() << " fills, value " << i;
    }
}

// A selected source draws what a fresh thread draws, whatever the thread drew before, and two sources
// taking turns on one thread do not run into each other; deselected, the thread carries on its own
// sequence and the shared cache where it left them.
TEST(ComfortNoiseSynthesis, SelectedNoiseSourcesDrawWhatAFreshThreadDraws)
{
    constexpr int kTurns = 6;
    auto bits = [](const std::vector<float>& v) {
        std::vector<uint32_t> b;
        for (float x : v)
            b.push_back(std::bit_cast<uint32_t>(x));
        return b;
    };
    // Each turn: one fill of 80, one of 3 (leaving a value pending) and a single draw that takes it.
    auto turn = [](std::vector<float>& out) {
        float x[83];
        FillSharedGaussian(x, 80);
        FillSharedGaussian(x + 80, 3);
        out.insert(out.end(), x, x + 83);
        out.push_back(static_cast<float>(SharedGaussian()));
    };
    EmptySharedGaussianCache();
    const std::vector<float> fresh = RunInFreshThread([&] {
        std::vector<float> v;
        for (int t = 0; t < kTurns; ++t)
            turn(v);
        return v;
    });
    // The thread's own sequence: 7 values, then what follows them.
    const std::vector<float> own = RunInFreshThread([] {
        std::vector<float> v(20);
        FillSharedGaussian(v.data(), 7);
        FillSharedGaussian(v.data() + 7, 13);
        return v;
    });

    EmptySharedGaussianCache();
    const auto [a, b, ownAfter] = RunInFreshThread([&] {
        std::vector<float> before(7), after(13);
        FillSharedGaussian(before.data(), 7);  // the thread's generator moves on, a value is pending
        NoiseSource first, second;
        NoiseSourceInit(first);
        NoiseSourceInit(second);
        std::vector<float> va, vb;
        for (int t = 0; t < kTurns; ++t) {
            EXPECT_EQ(SelectNoiseSource(&first), t == 0 ? nullptr : &second);
            turn(va);
            EXPECT_EQ(SelectNoiseSource(&second), &first);
            turn(vb);
        }
        EXPECT_EQ(SelectNoiseSource(nullptr), &second);
        FillSharedGaussian(after.data(), 13);
        before.insert(before.end(), after.begin(), after.end());
        return std::tuple{va, vb, before};
    });
    EXPECT_EQ(bits(a), bits(fresh));
    EXPECT_EQ(bits(b), bits(fresh));
    EXPECT_EQ(bits(ownAfter), bits(own));
}

TEST(ComfortNoiseSynthesis, ReflectionToPredictorConvertsTheInitialModel)
{
    const float k[8] = {-0.9f, 0.4f, 0, 0, 0, 0, 0, 0};
    float a[9];
    for (float& v : a)
        v = kNaN;
    ReflectionToPredictor(k, a, 8);
    const float expected[9] = {1.0f, -1.26f, 0.4f, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(a[i], expected[i]) << i;

    // The synthesis always asks for the model's order; any other writes at most the leading 1.
    for (const int order : {0, -1, 9}) {
        SCOPED_TRACE(order);
        float untouched[10];
        for (float& v : untouched)
            v = kNaN;
        ReflectionToPredictor(k, untouched, order);
        EXPECT_EQ(std::bit_cast<uint32_t>(untouched[0]), std::bit_cast<uint32_t>(order == 0 ? 1.0f : kNaN));
        for (int i = 1; i < 10; ++i)
            EXPECT_TRUE(std::isnan(untouched[i])) << i;
    }
}

TEST(ComfortNoiseSynthesis, AllPoleSynthesisRunsFromItsMemoryAndKeepsTheLastOutputs)
{
    // Impulse through 1 / (1 - 0.5 z^-1): powers of one half, continued across blocks.
    const float a[9] = {1.0f, -0.5f, 0, 0, 0, 0, 0, 0, 0};
    std::vector<float> x(80, 0.0f), y(80, kNaN);
    float memory[8] = {};
    x[0] = 1.0f;
    AllPoleSynthesis(a, 8, x.data(), 80, memory, y.data());
    for (int m = 0; m < 80; ++m)
        EXPECT_EQ(y[m], std::ldexp(1.0f, -m)) << m;
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(memory[i], y[72 + i]) << i;
    x[0] = 0.0f;
    AllPoleSynthesis(a, 8, x.data(), 80, memory, y.data());
    EXPECT_EQ(y[0], std::ldexp(1.0f, -80));

    // y[m] = x[m] + y[m-2]: the memory's oldest entry comes back first.
    const float twoPole[3] = {1.0f, 0.0f, -1.0f};
    float shortMemory[2] = {3.0f, 7.0f};
    std::vector<float> zeros(4, 0.0f), out(4, kNaN);
    AllPoleSynthesis(twoPole, 2, zeros.data(), 4, shortMemory, out.data());
    EXPECT_EQ(out, (std::vector<float>{3.0f, 7.0f, 3.0f, 7.0f}));
}

// The filter as written term by term, outputs and memory through float arrays.
static void AllPoleByTheRule(const float* a, int order, const float* x, int n, float* memory, float* y)
{
    std::vector<float> past(memory, memory + order);  // oldest first, then this block's outputs
    for (int m = 0; m < n; ++m) {
        double acc = x[m];
        for (int j = 1; j <= order; ++j)
            acc -= static_cast<double>(a[j]) * past[past.size() - j];
        y[m] = static_cast<float>(acc);
        past.push_back(y[m]);
    }
    for (int i = 0; i < order; ++i)
        memory[i] = past[past.size() - order + i];
}

TEST(ComfortNoiseSynthesis, AllPoleSynthesisOfTheModelOrderIsTheRuleBitForBit)
{
    ForEachProcessorLevel([&](ProcessorLevel) {
        std::mt19937 rng(12345);
        std::uniform_real_distribution<float> coefficient(-0.9f, 0.9f), sample(-3000.0f, 3000.0f);
        for (const int n : {80, 8, 5, 1}) {
            SCOPED_TRACE(n);
            float a[9] = {1.0f};
            for (int j = 1; j <= 8; ++j)
                a[j] = coefficient(rng) / 4.0f;
            float memory[8], expectedMemory[8];
            for (float& v : memory)
                v = sample(rng);
            std::copy(memory, memory + 8, expectedMemory);
            std::vector<float> x(n), y(n, kNaN), expected(n, kNaN);
            for (float& v : x)
                v = sample(rng);
            for (int block = 0; block < 3; ++block) {
                AllPoleSynthesis(a, 8, x.data(), n, memory, y.data());
                AllPoleByTheRule(a, 8, x.data(), n, expectedMemory, expected.data());
                for (int m = 0; m < n; ++m)
                    EXPECT_EQ(std::bit_cast<uint32_t>(y[m]), std::bit_cast<uint32_t>(expected[m])) << m;
                for (int i = 0; i < 8; ++i)
                    EXPECT_EQ(std::bit_cast<uint32_t>(memory[i]), std::bit_cast<uint32_t>(expectedMemory[i])) << i;
            }
        }
    });
}

// Sums whose double roundings depend on the order of the terms: 2^-53 + 2^-53 + 2^-24 + 1 added from
// the input onward, as the rule does, is exact and lies above the float midpoint 1 + 2^-24; started
// from the oldest output's term instead it meets two ties to even and ends on the midpoint itself.
TEST(ComfortNoiseSynthesis, AllPoleSynthesisKeepsTheRulesOrderWhereAnotherOrderRoundsOtherwise)
{
    ForEachProcessorLevel([&](ProcessorLevel) {
        float a[9] = {1.0f, -0x1p-53f, 0, 0, 0, 0, 0, -0x1p-24f, -1.0f};
        float memory[8] = {1.0f, 1.0f, 0, 0, 0, 0, 0, 1.0f}, expectedMemory[8];
        std::copy(memory, memory + 8, expectedMemory);
        std::vector<float> x(80, 0.0f), y(80, kNaN), expected(80, kNaN);
        x[0] = 0x1p-53f;
        x[40] = 0x1p-53f;  // and once more in the middle of the block
        AllPoleSynthesis(a, 8, x.data(), 80, memory, y.data());
        AllPoleByTheRule(a, 8, x.data(), 80, expectedMemory, expected.data());
        EXPECT_EQ(y[0], 1.0f + 0x1p-23f);
        for (int m = 0; m < 80; ++m)
            EXPECT_EQ(std::bit_cast<uint32_t>(y[m]), std::bit_cast<uint32_t>(expected[m])) << m;
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(std::bit_cast<uint32_t>(memory[i]), std::bit_cast<uint32_t>(expectedMemory[i])) << i;
    });
}

TEST(ComfortNoiseSynthesis, EachBlockPerturbsTheModelWithOneSmoothedSeededSequence)
{
    ComfortNoiseState cn = FreshState();
    float block[80];

    // The perturbation the first two blocks should see, from the same seeded source.
    int32_t seed = 777;
    float jitter = 0.0f;
    for (int b = 0; b < 2; ++b) {
        SCOPED_TRACE(b);
        float c[8];
        for (int i = 0; i < 8; ++i) {
            jitter = static_cast<float>((1.0 - 0.9f) * SeededGaussian(0.0f, 0.02f, &seed) + 0.9f * static_cast<double>(jitter));
            c[i] = static_cast<float>(static_cast<double>(cn.reflectionModel[i]) + jitter);
        }
        if (b == 0) {
            EXPECT_NEAR(c[0], -0.8978, 1e-4);
        }
        SeededGaussian(0.0f, 0.01f, &seed);  // the gain perturbation comes after the eight coefficients
        float expected[9];
        ReflectionToPredictor(c, expected, 8);

        ComfortNoiseSynthesise(cn, block);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(cn.predictor[i], expected[i]) << i;
        EXPECT_EQ(cn.noiseSeed, seed);
        EXPECT_EQ(cn.jitterState, jitter);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(cn.synthMemory[i], block[72 + i]) << i;
    }
}

TEST(ComfortNoiseSynthesis, PerturbedCoefficientsStayInsideTheStableRange)
{
    for (float model : {5.0f, -5.0f}) {
        SCOPED_TRACE(model);
        ComfortNoiseState cn = FreshState();
        for (float& k : cn.reflectionModel)
            k = model;
        float block[80];
        ComfortNoiseSynthesise(cn, block);
        float limited[8], expected[9];
        for (float& k : limited)
            k = model > 0 ? 0.99f : -0.99f;
        ReflectionToPredictor(limited, expected, 8);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(cn.predictor[i], expected[i]) << i;
    }
}

TEST(ComfortNoiseSynthesis, ExcitationCarriesTheNoiseLevel)
{
    ComfortNoiseState cn = FreshState();
    for (float& k : cn.reflectionModel)
        k = 0.0f;  // a flat envelope: the output is close to the excitation itself
    cn.noiseLevel = 100.0f;
    double energy = 0.0;
    const int blocks = 50;
    for (int b = 0; b < blocks; ++b) {
        float block[80];
        ComfortNoiseSynthesise(cn, block);
        for (float v : block)
            energy += static_cast<double>(v) * v;
    }
    const double rms = std::sqrt(energy / (80.0 * blocks));
    EXPECT_GT(rms, 95.0);
    EXPECT_LT(rms, 105.0);
}
