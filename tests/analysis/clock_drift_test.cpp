#include "analysis/clock_drift.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ground_truth_calls.h"

// Synthetic delays: the slope through a path change, and stray peaks on a reflection, cost the
// fit nothing; a stretch too short or too scattered is no measurement.
TEST(FitClockDrift, SlopeThroughPathsAndStrayPeaks)
{
    const int rate = 16000;
    struct Case {
        const char* name;
        double ppm;
        double seconds;
        double jumpSamples;  // a path change at the middle
        int strayEvery;      // every n-th window lands 20 samples late (0: none)
        double scatter;      // samples, alternating sign
        bool measured;
    };
    const Case cases[] = {
        {"+100 ppm, one path", 100, 120, 0, 0, 0.1, true},
        {"-300 ppm, path change", -300, 240, 1200, 0, 0.1, true},
        {"+7 ppm, stray peaks", 7, 200, 0, 5, 0.2, true},
        {"none, path change and stray peaks", 0, 300, -640, 7, 0.2, true},
        {"too short a stretch", 100, 20, 0, 0, 0.1, false},
        {"too scattered", 20, 60, 0, 0, 15.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DelayPoint> points;
        for (double t = 1.0; t < c.seconds; t += 0.5) {
            const int index = static_cast<int>(points.size());
            double lag = 1600.0 + c.ppm * 1e-6 * rate * t + c.scatter * std::sin(2.4 * index);
            if (t >= c.seconds / 2)
                lag += c.jumpSamples;
            if (c.strayEvery > 0 && index % c.strayEvery == 0)
                lag += 20.0;
            points.push_back({t, lag});
        }
        const ClockDrift drift = FitClockDrift(points, rate);
        EXPECT_EQ(drift.measured, c.measured) << drift.reason;
        if (c.measured) {
            EXPECT_NEAR(drift.ppm, c.ppm, 0.2);
            EXPECT_NEAR(drift.startDelayMs, 100.0, 0.05);
            EXPECT_EQ(drift.paths, c.jumpSamples != 0 ? 2 : 1);
        }
    }
}

// The short calls of the delay set are too short to tell: nothing is measured, so nothing is
// resampled and their output stays as it was.
TEST(ClockDrift, ShortCallsAreNotMeasured)
{
    for (const GroundTruthCall& call : MakeGroundTruthCalls()) {
        SCOPED_TRACE(call.name);
        const ClockDrift drift = MeasureClockDrift(call.far, call.near, call.rate);
        EXPECT_FALSE(drift.measured);
        EXPECT_FALSE(drift.reason.empty());
    }
}
