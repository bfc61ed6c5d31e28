// The live drift meter on tracker windows whose delay creeps by a known drift, with the far end
// resampled at what it publishes: it finds the drift, corrects what is left, keeps through a path
// change and stays silent on one clock.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/drift_meter.h"

namespace {

struct Outcome {
    double ppm = 0;
    double firstAt = -1;  // seconds of call when a drift was first published
    double worstDelayMs = 0;  // the largest error of the delay told at a change
    int updates = 0;
};

// Windows every quarter second for `seconds`; the delay creeps by what the resampling leaves of
// `truth` (the far end resampled at the published drift from the window after it is published),
// jumps by `jumpMs` at `jumpAt` (seconds), scatters by about a twentieth of a sample, and one window in
// five shows no echo. `applied`: the share of the published drift the resampling takes out.
Outcome RunWindows(double truth, double seconds, double jumpAt = -1, double jumpMs = 0, int rate = 16000,
                   double applied = 1.0)
{
    DriftMeter meter(rate);
    Outcome outcome;
    double lagSamples = 120.0 * rate / 1000.0;
    uint32_t state = 12345;
    for (int w = 0; w * 0.25 < seconds; ++w) {
        const double end = 1.0 + w * 0.25;
        lagSamples += 0.25 * rate * (truth - applied * meter.Ppm()) * 1e-6;
        state = state * 1664525u + 1013904223u;
        const double scatter = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.15;
        TrackWindow window;
        window.endSeconds = end;
        window.farActive = w % 5 != 0;
        window.voted = window.farActive;
        // A window's lag is the delay at its middle, half a second before its end.
        const double middle = lagSamples - 0.5 * rate * (truth - applied * meter.Ppm()) * 1e-6;
        window.lagMs = (middle + scatter) * 1000.0 / rate + (jumpAt >= 0 && end >= jumpAt ? jumpMs : 0.0);
        if (meter.Add(window)) {
            if (outcome.firstAt < 0)
                outcome.firstAt = end;
            const double truthMs = lagSamples * 1000.0 / rate + (jumpAt >= 0 && end >= jumpAt ? jumpMs : 0.0);
            outcome.worstDelayMs = std::max(outcome.worstDelayMs, std::abs(meter.DelayMsNow() - truthMs));
        }
    }
    outcome.ppm = meter.Ppm();
    outcome.updates = meter.Updates();
    return outcome;
}

}  // namespace

TEST(DriftMeter, FindsTheDriftOnTheTrackersWindows)
{
    struct Case {
        double truth;
        double jumpAt, jumpMs;
        int rate;
    };
    const Case cases[] = {{200.0, -1, 0, 16000}, {-200.0, -1, 0, 8000},  {37.0, -1, 0, 16000},
                          {-5.0, -1, 0, 16000},  {120.0, 70, 25, 16000}, {300.0, -1, 0, 8000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.truth);
        const Outcome o = RunWindows(c.truth, 300.0, c.jumpAt, c.jumpMs, c.rate);
        std::printf("  %+.0f ppm at %d Hz: %+.3f ppm, first after %.1f s, %d updates, delay told within %.3f ms\n",
                    c.truth, c.rate, o.ppm, o.firstAt, o.updates, o.worstDelayMs);
        EXPECT_NEAR(o.ppm, c.truth, std::max(0.5, 0.005 * std::abs(c.truth)));
        EXPECT_LE(o.worstDelayMs, 0.05);
        // Half a minute of windows and the fit's ten-second cadence; found within a minute.
        EXPECT_GE(o.firstAt, 30.0);
        EXPECT_LE(o.firstAt, 60.0);
    }
}

// A resampling that takes out 2 % less than it is given leaves 4 ppm: added once the windows
// after the change show it over two minutes, until what is taken out is the drift.
TEST(DriftMeter, CorrectsWhatTheResamplingLeaves)
{
    const Outcome o = RunWindows(200.0, 900.0, -1, 0, 16000, 0.98);
    std::printf("  +200 ppm, 98 %% taken out: %+.3f ppm published (%+.3f taken out), %d updates\n", o.ppm, 0.98 * o.ppm,
                o.updates);
    EXPECT_NEAR(0.98 * o.ppm, 200.0, 1.0);
    EXPECT_GE(o.updates, 2);
    EXPECT_LE(o.updates, 4);
}

TEST(DriftMeter, PublishesNothingOnOneClockOrBelowTheThreshold)
{
    for (const double truth : {0.0, 2.5, -3.0}) {
        SCOPED_TRACE(truth);
        const Outcome o = RunWindows(truth, 600.0, truth == 0.0 ? 200.0 : -1.0, 30.0);
        EXPECT_EQ(o.ppm, 0.0);
        EXPECT_EQ(o.updates, 0);
    }
}
