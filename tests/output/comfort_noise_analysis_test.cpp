/*
 * Checks the analysis side of the comfort noise, from its arithmetic up to its state. The first
 * tests compare autocorrelation, the Levinson-Durbin recursion and the conversion back to a
 * predictor with hand-worked or directly summed values. The later ones feed whole stretches to
 * ComfortNoiseAnalyse and follow the smoothed reflection model and the noise level, which is first
 * collected over ten stretches, then set, then tracked. Many comparisons are exact, so expected
 * values repeat the float and double steps of the code under test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dsp/block_stats.h"
#include "output/comfort_noise_analysis.h"
#include "output/comfort_noise_synthesis.h"

namespace {

// Fills output arrays before a call: NaN equals nothing, itself included, so an entry left
// unwritten fails its comparison.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

ComfortNoiseState FreshState()
{
    ComfortNoiseState cn;
    memset(&cn, 0xFF, sizeof cn);  // garbage that init must overwrite
    EXPECT_EQ(ComfortNoiseInit(cn), 0);
    return cn;
}

// A low-passed, deterministic background stretch.
std::vector<float> Background(int32_t n, float amplitude, uint32_t seed)
{
    std::vector<float> x(n);
    float smooth = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same stretch on each
        // platform.
        seed = seed * 1664525u + 1013904223u;
        // The shift leaves 24 bits, 0 to 2^24 - 1; subtracting and dividing by 2^23 maps them to
        // -1 up to just below 1.
        const float white = static_cast<float>(static_cast<int32_t>(seed >> 8) - (1 << 23)) / (1 << 23);
        // The weights add up to 1, so the result stays within the amplitude, while neighbouring
        // samples become strongly correlated.
        smooth = 0.7f * smooth + 0.3f * white;
        x[i] = amplitude * smooth;
    }
    return x;
}

}  // namespace

TEST(ComfortNoiseAnalysis, InitSetsTheStartingModelLevelAndGenerators)
{
    const ComfortNoiseState cn = FreshState();
    EXPECT_EQ(cn.jitterState, 0.0f);
    EXPECT_EQ(cn.jitterSmoothing, 0.9f);
    EXPECT_EQ(cn.noiseSeed, 777);
    EXPECT_NEAR(cn.noiseLevel, 16.14125, 1e-5);
    EXPECT_EQ(cn.levelBlockCount, 0);
    EXPECT_EQ(cn.levelSum, 0.0f);
    const float model[8] = {-0.9f, 0.4f, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(cn.synthMemory[i], 0.0f);
        EXPECT_EQ(cn.reflectionModel[i], model[i]);
    }
    for (float a : cn.predictor)
        EXPECT_EQ(a, 0.0f);
    EXPECT_EQ(cn.modelSmoothing, 0.9f);
    EXPECT_EQ(cn.levelSmoothing, 0.9f);
}

TEST(ComfortNoiseAnalysis, AutocorrelationSumsUnwindowedLagProducts)
{
    const float x[] = {1.0f, 2.0f, 3.0f};
    float r[5] = {kNaN, kNaN, kNaN, kNaN, kNaN};
    Autocorrelation(x, 3, 4, r);
    // Lag 0 is 1 + 4 + 9, lag 1 is 1*2 + 2*3 and lag 2 is 1*3. Lags 3 and 4 have no products left
    // and must still be written as 0.
    const float expected[] = {14.0f, 8.0f, 3.0f, 0.0f, 0.0f};
    for (int l = 0; l < 5; ++l)
        EXPECT_EQ(r[l], expected[l]) << l;
}

// Each lag is its products summed in order of i, bit for bit, whatever the length and order.
TEST(ComfortNoiseAnalysis, AutocorrelationKeepsEachLagsOrder)
{
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> value(-30000.0f, 30000.0f);
    // Covers empty input, lengths around a multiple of eight, and orders beyond the length, such
    // as 1 sample at order 10.
    for (const int32_t n : {0, 1, 8, 9, 80, 160}) {
        for (const int32_t order : {0, 3, 8, 10}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " order " << order);
            std::vector<float> x(n);
            for (float& v : x)
                v = value(rng) * std::ldexp(1.0f, static_cast<int>(rng() % 40) - 20);  // wide magnitudes
            std::vector<float> r(order + 1, kNaN);
            Autocorrelation(x.data(), n, order, r.data());
            for (int32_t l = 0; l <= order; ++l) {
                // Summed in double and rounded to float once at the end. With magnitudes spread
                // this widely, another order of summation could change the last bit.
                double sum = 0.0;
                for (int32_t i = 0; i < n - l; ++i)
                    sum += static_cast<double>(x[i]) * x[i + l];
                EXPECT_EQ(FloatBits(r[l]), FloatBits(static_cast<float>(sum))) << l;
            }
        }
    }
}

TEST(ComfortNoiseAnalysis, LevinsonDurbinGivesPredictorAndReflections)
{
    struct Case { std::vector<float> r; int32_t order; std::vector<float> a, k; };
    // In the third case k1 = -1/2 leaves an error of 2 * (1 - 1/4) = 1.5, so k2 = 0.5 / 1.5 = 1/3
    // and a1 becomes -2/3.
    const Case cases[] = {
        {{1.0f, 0.5f, 0.25f}, 2, {1.0f, -0.5f, 0.0f}, {-0.5f, 0.0f}},
        // First-order process seen at order 8: every later stage and coefficient is exactly 0.
        {{1, 0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f, 0.015625f, 0.0078125f, 0.00390625f}, 8,
         {1, -0.5f, 0, 0, 0, 0, 0, 0, 0}, {-0.5f, 0, 0, 0, 0, 0, 0, 0}},
        // The second stage folds the first coefficient: a1 = -1/2 + (1/3)(-1/2).
        {{2.0f, 1.0f, 0.0f}, 2, {1.0f, static_cast<float>(-0.5 + (1.0 / 3.0) * -0.5), static_cast<float>(1.0 / 3.0)},
         {-0.5f, static_cast<float>(1.0 / 3.0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        std::vector<float> a(c.order + 1, kNaN), k(c.order, kNaN);
        LevinsonDurbin(c.r.data(), c.order, a.data(), k.data());
        for (int32_t i = 0; i <= c.order; ++i)
            EXPECT_EQ(a[i], c.a[i]) << "a" << i;
        for (int32_t i = 0; i < c.order; ++i)
            EXPECT_EQ(k[i], c.k[i]) << "k" << i;
    }
}

TEST(ComfortNoiseAnalysis, ReflectionsRoundTripThroughTheDirectForm)
{
    const std::vector<float> x = Background(160, 1000.0f, 5);
    float r[9], a[9], k[8], back[9];
    Autocorrelation(x.data(), 160, 8, r);
    LevinsonDurbin(r, 8, a, k);
    // Only the reflections go in, so this checks that both functions share one sign convention.
    // Rounding differs between the two routes, hence the tolerance.
    ReflectionToPredictor(k, back, 8);
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(back[i], a[i], 1e-5) << i;
    EXPECT_LT(k[0], -0.5f);  // a low-passed signal: strongly positive first lag
}

TEST(ComfortNoiseAnalysis, SilenceMovesTheModelTowardZeroWithAFlooredLevel)
{
    ComfortNoiseState cn = FreshState();
    const std::vector<float> silence(80, 0.0f);
    ComfortNoiseAnalyse(cn, silence.data(), 80);
    // Silence offers a model of zeros, so smoothing by 0.9 just shrinks the initial one: -0.9 to
    // -0.81 and 0.4 to 0.36.
    EXPECT_FLOAT_EQ(cn.reflectionModel[0], -0.81f);
    EXPECT_FLOAT_EQ(cn.reflectionModel[1], 0.36f);
    for (int i = 2; i < 8; ++i)
        EXPECT_EQ(cn.reflectionModel[i], 0.0f);
    // The share of energy the already smoothed model leaves unpredicted, about 0.344 * 0.870 =
    // 0.299. The level value is then 0.7 * sqrt(0.299 / 80), about 0.043: not zero, although each
    // sample is.
    const double p = (1.0 - 0.81 * 0.81) * (1.0 - 0.36 * 0.36);
    EXPECT_NEAR(cn.levelSum, 0.7 * std::sqrt(p / 80.0), 1e-6);
    EXPECT_EQ(cn.levelBlockCount, 1);
    EXPECT_NEAR(cn.noiseLevel, 16.14125, 1e-5);
}

TEST(ComfortNoiseAnalysis, LevelStartUpCollectsTenStretchesAndTheEleventhSetsTheLevel)
{
    ComfortNoiseState cn = FreshState();
    const float initialLevel = cn.noiseLevel;
    double sum = 0.0;
    for (int call = 0; call < 10; ++call) {
        const std::vector<float> x = Background(160, 200.0f + 50.0f * call, call);
        const float before = cn.levelSum;
        ComfortNoiseAnalyse(cn, x.data(), 160);
        EXPECT_GT(cn.levelSum, before);
        // Adds up the growth per call, to show that the state's sum holds these ten contributions
        // and nothing else.
        sum += cn.levelSum - before;
        EXPECT_EQ(cn.noiseLevel, initialLevel);
        EXPECT_EQ(cn.levelBlockCount, call + 1);
    }
    const float sumOfTen = cn.levelSum;
    EXPECT_NEAR(sumOfTen, sum, 1e-3);

    // A much louder eleventh stretch: its own value is ignored.
    const std::vector<float> loud = Background(160, 30000.0f, 99);
    ComfortNoiseAnalyse(cn, loud.data(), 160);
    EXPECT_EQ(cn.levelBlockCount, 11);
    // A factor of 0.07 on the sum of ten is 0.7 times their mean. The product is formed in double
    // and then rounded, as the exact comparison needs.
    EXPECT_EQ(cn.noiseLevel, static_cast<float>(static_cast<double>(0.07f) * sumOfTen));
    EXPECT_EQ(cn.levelSum, sumOfTen);
}

TEST(ComfortNoiseAnalysis, TrackingDoublesOnlyAboveTwiceTheLevelAndFallsFreely)
{
    // v of a silent stretch after init, read back from the start-up sum.
    ComfortNoiseState probe = FreshState();
    const std::vector<float> silence(80, 0.0f);
    ComfortNoiseAnalyse(probe, silence.data(), 80);
    // The sum starts at 0, so after one stretch it equals that stretch's value. The cases below
    // repeat the same state and input and therefore meet the same v.
    const float v = probe.levelSum;

    struct Case { const char* name; float level; float expected; };
    const float halfV = v / 2.0f;
    // The nearest float below half of v, which pins the comparison as strict: at exactly v / 2,
    // about 0.0214, smoothing gives about 0.0236, while one step lower the level doubles to about
    // 0.0428.
    const float belowHalf = std::nextafter(halfV, 0.0f);
    const Case cases[] = {
        {"exactly half of v smooths", halfV, static_cast<float>((1.0 - 0.9f) * v + 0.9f * static_cast<double>(halfV))},
        {"below half of v doubles", belowHalf, 2.0f * belowHalf},
        {"far above v falls by smoothing", 1000.0f, static_cast<float>((1.0 - 0.9f) * v + 0.9f * 1000.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComfortNoiseState cn = FreshState();
        // A count of 11 puts the state past start-up, so the next stretch tracks the level instead
        // of adding to the sum; the count then stays there.
        cn.levelBlockCount = 11;
        cn.noiseLevel = c.level;
        ComfortNoiseAnalyse(cn, silence.data(), 80);
        EXPECT_EQ(cn.noiseLevel, c.expected);
        EXPECT_EQ(cn.levelBlockCount, 11);
    }
}
