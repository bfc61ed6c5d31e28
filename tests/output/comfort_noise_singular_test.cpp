// Backgrounds whose lags are singular or, after rounding, not positive definite: the recursion must
// stop instead of dividing by a spent error, and the model must never yield a non-finite level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "output/comfort_noise_analysis.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

bool AllFinite(const ComfortNoiseState& cn)
{
    for (float v : cn.reflectionModel)
        if (!std::isfinite(v))
            return false;
    return std::isfinite(cn.noiseLevel) && std::isfinite(cn.levelSum);
}

}  // namespace

TEST(ComfortNoiseSingular, RecursionStopsOnceTheErrorIsSpent)
{
    struct Case { const char* name; std::vector<float> r; int32_t stages; };  // stages that run
    const Case cases[] = {
        {"zero energy", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"perfectly predictable", {1, 1, 1, 1, 1, 1, 1, 1, 1}, 1},  // k1 = -1 leaves no error
        {"not positive definite", {1, 0.9f, -0.5f, 0, 0, 0, 0, 0, 0}, 2},  // |k2| > 1 drives it below 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> a(9, kNaN), k(8, kNaN);
        LevinsonDurbin(c.r.data(), 8, a.data(), k.data());
        EXPECT_EQ(a[0], 1.0f);
        for (int32_t i = 1; i <= 8; ++i) {
            EXPECT_TRUE(std::isfinite(a[i])) << "a" << i;
            EXPECT_TRUE(std::isfinite(k[i - 1])) << "k" << i - 1;
            if (i > c.stages) {
                EXPECT_EQ(a[i], 0.0f) << "a" << i;
                EXPECT_EQ(k[i - 1], 0.0f) << "k" << i - 1;
            }
        }
    }
    const float predictable[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float a[9], k[8];
    LevinsonDurbin(predictable, 8, a, k);
    EXPECT_EQ(k[0], -1.0f);
    EXPECT_EQ(a[1], -1.0f);
}

TEST(ComfortNoiseSingular, SmoothSwellsKeepTheModelFinite)
{
    // One smooth 16-bit swell per stretch: order-8 lags singular to within float rounding.
    for (const int32_t n : {80, 160}) {
        for (const double amplitude : {2000.0, 32767.0}) {
            SCOPED_TRACE(n);
            SCOPED_TRACE(amplitude);
            std::vector<float> x(n);
            for (int32_t i = 0; i < n; ++i) {
                const double p = std::sin(3.14159265358979 * i / (n - 1));
                x[i] = static_cast<float>(std::lround(amplitude * p * p * p * p));
            }
            ComfortNoiseState cn;
            ComfortNoiseInit(cn);
            for (int call = 0; call < 40; ++call) {
                ComfortNoiseAnalyse(cn, x.data(), n);
                ASSERT_TRUE(AllFinite(cn)) << "call " << call;
                ASSERT_GE(cn.noiseLevel, 0.0f);
            }
        }
    }
}

TEST(ComfortNoiseSingular, ModelAtOrBeyondOneLeavesNoResidual)
{
    // A smoothed coefficient beyond 1 turns the residual product negative; the level value is then 0.
    ComfortNoiseState cn;
    ComfortNoiseInit(cn);
    cn.reflectionModel[0] = 1.5f;
    const std::vector<float> silence(80, 0.0f);
    ComfortNoiseAnalyse(cn, silence.data(), 80);
    EXPECT_EQ(cn.levelSum, 0.0f);
    EXPECT_EQ(cn.levelBlockCount, 1);
}
