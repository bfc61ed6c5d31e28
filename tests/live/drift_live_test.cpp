// A live call across two devices: the loudspeaker's clock and the microphone's differ by 200 ppm
// either way, for 30 minutes of audio. The far end reaches the adapter at the far device's pace,
// the microphone at its own, as a PipeWire or GStreamer host hands them over; the adapter measures
// the drift on the tracked delay and resamples the far end through it. Each call runs beside the
// same call on one clock. Slow: two hours of audio through the canceller and the tracker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <numbers>
#include <span>

#include "analysis/clock_drift.h"
#include "audio/drift_resampler.h"
#include "delay_follower.h"
#include "live_adapter.h"
#include "two_device_call.h"

namespace {

// The ERLE is taken over the last ten minutes, the far end's steps over the whole call.
constexpr double kJudgedSeconds = 600.0;

// The far frames the library was handed: the largest step between neighbouring samples in each.
struct FarSteps : FrameTap {
    int16_t last = 0;
    bool any = false;
    std::vector<int> largest;  // per frame
    void OnFrame(std::span<const int16_t> far, std::span<const int16_t>, std::span<const int16_t>) override
    {
        int step = 0;
        for (const int16_t s : far) {
            if (any)
                step = std::max(step, std::abs(static_cast<int>(s) - last));
            last = s;
            any = true;
        }
        largest.push_back(step);
    }
};

struct LiveOutcome {
    double erle = 0;  // over the last ten minutes
    double driftPpm = 0;  // what the adapter resamples at in the end
    std::vector<size_t> updates;  // frames from which a new drift applied
    std::vector<double> drifts;  // ... and the drift each applied
    uint64_t missing = 0, dropped = 0, workerDropped = 0;
    int largestFarStep = 0;  // over the call
    int largestStepAtUpdate = 0;  // over the frames either side of every update
    std::vector<double> blockErle;  // per five minutes
    std::vector<int> blockDelayMs;  // told at each block's end
};

// Far frames pushed at the far clock's pace, two frames ahead (the host's playback queue), each
// microphone frame cancelled as its own clock brings it; the tracker's worker is waited for every
// quarter second of audio, as if it kept up in no time.
LiveOutcome RunLive(const TwoDeviceCall& call)
{
    LiveSettings settings;
    settings.rate = call.rate;
    settings.trackDelay = true;
    LiveAdapter adapter(settings);
    FarSteps steps;
    adapter.SetFrameTap(&steps);
    const size_t length = static_cast<size_t>(adapter.FrameLength());
    const size_t frames = call.near.size() / length;
    steps.largest.reserve(frames);
    std::vector<int16_t> out(length);
    size_t pushed = 0;
    double nearEnergy = 0.0, outEnergy = 0.0;
    const size_t from = frames - static_cast<size_t>(kJudgedSeconds * 100.0);
    LiveOutcome outcome;
    double seen = 0.0;
    double blockNear = 0.0, blockOut = 0.0;
    for (size_t j = 0; j < frames; ++j) {
        const double farFramesDue = static_cast<double>(j) / (1.0 + call.ppm * 1e-6) + 2.0;
        while (static_cast<double>(pushed) < farFramesDue && (pushed + 1) * length <= call.far.size()) {
            adapter.PushFar(std::span<const int16_t>(call.far).subspan(pushed * length, length));
            ++pushed;
        }
        if (adapter.DriftPpm() != seen) {
            seen = adapter.DriftPpm();
            outcome.updates.push_back(j);
            outcome.drifts.push_back(seen);
        }
        const std::span<const int16_t> near = std::span<const int16_t>(call.near).subspan(j * length, length);
        adapter.Cancel(near, out);
        if (j % 25 == 24)
            adapter.Follower()->Drain();
        double n = 0.0, o = 0.0;
        for (size_t i = 0; i < length; ++i) {
            n += static_cast<double>(near[i]) * near[i];
            o += static_cast<double>(out[i]) * out[i];
        }
        // Frames holding echo: well above the noise's 30 (RMS) per sample.
        if (n > 100.0 * 900.0 * static_cast<double>(length)) {
            blockNear += n;
            blockOut += o;
            if (j >= from) {
                nearEnergy += n;
                outEnergy += o;
            }
        }
        if (j % 30000 == 29999) {
            outcome.blockErle.push_back(10.0 * std::log10(blockNear / std::max(blockOut, 1.0)));
            outcome.blockDelayMs.push_back(adapter.DelayMs());
            blockNear = blockOut = 0.0;
        }
    }
    outcome.erle = 10.0 * std::log10(nearEnergy / std::max(outEnergy, 1.0));
    outcome.driftPpm = adapter.DriftPpm();
    outcome.missing = adapter.Counters().farMissingFrames;
    outcome.dropped = adapter.FarDroppedSamples();
    outcome.workerDropped = adapter.Follower()->DroppedFrames();
    outcome.largestFarStep = *std::max_element(steps.largest.begin(), steps.largest.end());
    for (const size_t u : outcome.updates)
        for (size_t f = u > 0 ? u - 1 : 0; f <= u + 1 && f < steps.largest.size(); ++f)
            outcome.largestStepAtUpdate = std::max(outcome.largestStepAtUpdate, steps.largest[f]);
    return outcome;
}

struct Case {
    int rate;
    double ppm;
    uint32_t seed = 5;
    int echoDelayMs = 120;
    double seconds = 1800.0;
};

// Each call and its twin on one clock side by side; the drift within max(2 ppm, 3 %), the far
// queue neither dry nor over, the far end without steps (where the drift changes too), and the
// last ten minutes cancelled within 1.5 dB of the twin.
void CheckAcrossTwoDevices(std::span<const Case> cases)
{
    std::vector<std::future<std::pair<LiveOutcome, LiveOutcome>>> runs;
    for (const Case& c : cases)
        runs.push_back(std::async(std::launch::async, [c] {
            auto twin = std::async(std::launch::async, [c] {
                return RunLive(MakeTwoDeviceCall(c.rate, 0.0, c.seed, c.echoDelayMs, c.seconds));
            });
            const LiveOutcome moved = RunLive(MakeTwoDeviceCall(c.rate, c.ppm, c.seed, c.echoDelayMs, c.seconds));
            return std::pair{moved, twin.get()};
        }));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.ppm) + " ppm");
        const auto [moved, twin] = runs[i].get();
        std::printf("  %5d Hz, %+.0f ppm, %d ms, %.0f min: measured %+.2f ppm (%zu updates, the first from %.1f s); "
                    "ERLE of the last 10 minutes %.2f dB, on one clock %.2f dB (%+.2f); far frames missing %llu, far "
                    "samples dropped %llu; largest far step %d, at the updates %d, on one clock %d\n",
                    c.rate, c.ppm, c.echoDelayMs, c.seconds / 60.0, moved.driftPpm, moved.updates.size(),
                    moved.updates.empty() ? -1.0 : static_cast<double>(moved.updates.front()) / 100.0, moved.erle,
                    twin.erle, moved.erle - twin.erle, static_cast<unsigned long long>(moved.missing),
                    static_cast<unsigned long long>(moved.dropped), moved.largestFarStep, moved.largestStepAtUpdate,
                    twin.largestFarStep);
        std::printf("    ERLE per 5 minutes (delay told):");
        for (size_t b = 0; b < moved.blockErle.size(); ++b)
            std::printf(" %.1f (%d)", moved.blockErle[b], moved.blockDelayMs[b]);
        std::printf("; on one clock:");
        for (size_t b = 0; b < twin.blockErle.size(); ++b)
            std::printf(" %.1f (%d)", twin.blockErle[b], twin.blockDelayMs[b]);
        std::printf("\n    drift applied:");
        for (size_t u = 0; u < moved.updates.size(); ++u)
            std::printf(" %+.2f from %.0f s", moved.drifts[u], static_cast<double>(moved.updates[u]) / 100.0);
        std::printf("\n");
        EXPECT_EQ(twin.driftPpm, 0.0);
        EXPECT_TRUE(twin.updates.empty());
        // Below the threshold nothing is resampled, as the tool resamples nothing: the figures
        // are printed only.
        if (std::abs(c.ppm) >= kDriftThresholdPpm) {
            EXPECT_NEAR(moved.driftPpm, c.ppm, std::max(2.0, 0.03 * std::abs(c.ppm)));
            EXPECT_GE(moved.erle, twin.erle - 1.5);
        }
        EXPECT_LE(moved.missing, 1u);
        EXPECT_EQ(moved.dropped, 0u);
        EXPECT_EQ(moved.workerDropped, 0u);
        // The same far end, resampled: its steps stay those of the signal, where the ratio
        // changes too.
        EXPECT_LE(moved.largestFarStep, twin.largestFarStep * 11 / 10 + 50);
        EXPECT_LE(moved.largestStepAtUpdate, twin.largestFarStep * 11 / 10 + 50);
    }
}

}  // namespace

// Half an hour at +-200 ppm at both rates: the calls the resampler's length and the meter's
// correction rule were chosen on.
TEST(LiveDrift, HalfAnHourAcrossTwoDevices)
{
    const Case cases[] = {{16000, 200.0}, {16000, -200.0}, {8000, -200.0}, {8000, 200.0}};
    CheckAcrossTwoDevices(cases);
}

// Calls kept out of that choice (other drifts, talkers, delays and lengths), for the figures:
// run with --gtest_also_run_disabled_tests.
TEST(LiveDrift, DISABLED_HeldOutCalls)
{
    const Case cases[] = {{16000, 50.0, 9, 80, 1200.0}, {8000, -120.0, 9, 80, 1200.0}, {16000, 300.0, 13, 200, 1200.0},
                          {8000, 20.0, 13, 60, 1200.0}, {16000, -8.0, 9, 150, 1200.0}, {8000, 2.0, 9, 100, 1200.0}};
    CheckAcrossTwoDevices(cases);
}
