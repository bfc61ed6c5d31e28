// The delay each front end hands the library for the same call: the tool (`--delay auto` and
// `--delay track`), the live plugins (PipeWire and GStreamer both take "auto" into the live
// adapter) and, in python/tests/test_tool.py, the Python package. Each must be what the host
// layer's delay policy makes of the estimate or the tracked path.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "analysis/delay_estimate.h"
#include "analysis/delay_tracker.h"
#include "files/json.h"
#include "delay_follower.h"
#include "live_adapter.h"
#include "live_call.h"
#include "live_settings.h"
#include "policy/delay_policy.h"
#include "support/tool_run.h"

namespace {

TEST(DelayPolicy, AnEstimateBecomesTheDelayReported)
{
    struct Case {
        bool reliable;
        double estimatedMs;
        int reported;
    };
    for (const Case c : {Case{true, 83.0, 81}, {true, 83.99, 81}, {true, 250.4, 248}, {true, 5.0, kAecMinDelayMs},
                         {true, 1300.0, kAecMaxDelayMs}, {false, 250.4, kDefaultDelayMs}}) {
        SCOPED_TRACE(c.estimatedMs);
        EXPECT_EQ(DelayFromEstimate(c.reliable, c.estimatedMs), c.reported);
        if (c.reliable)
            EXPECT_EQ(DelayFromEstimate(c.estimatedMs), c.reported);
    }
}

// The delay the policy reports at the end of the call for the paths the tracker takes.
int PolicyDelayOfTrack(const live_test::Call& call)
{
    DelayTracker tracker(call.rate);
    const size_t length = static_cast<size_t>(call.rate / 100);
    int reported = kDefaultDelayMs;
    int seen = -1;
    for (size_t start = 0; start + length <= call.near.size(); start += length) {
        tracker.Push(std::span<const int16_t>(call.far).subspan(start, length),
                     std::span<const int16_t>(call.near).subspan(start, length));
        const TrackedDelay& tracked = tracker.Current();
        if (tracked.established && tracked.changes != seen) {
            seen = tracked.changes;
            reported = DelayFromEstimate(tracked.delayMs);
        }
    }
    return reported;
}

// What the live adapter reports once it has seen the whole call with delay "auto".
int LiveDelay(const live_test::Call& call)
{
    LiveSettings settings;
    settings.rate = call.rate;
    ParseLiveDelay("auto", settings);
    LiveAdapter adapter(settings);
    const size_t length = static_cast<size_t>(adapter.FrameLength());
    std::vector<int16_t> out(length);
    for (size_t start = 0; start + length <= call.near.size(); start += length) {
        adapter.PushFar(std::span<const int16_t>(call.far).subspan(start, length));
        adapter.Cancel(std::span<const int16_t>(call.near).subspan(start, length), out);
        adapter.Follower()->Drain();
    }
    return adapter.DelayMs();
}

// The run's JSON from `echocancel process` on the call with --delay mode.
Json ToolRun(const live_test::Call& call, const std::string& mode, const std::filesystem::path& dir)
{
    live_test::WriteWav(dir / "far.wav", call.far, call.rate);
    live_test::WriteWav(dir / "near.wav", call.near, call.rate);
    const ToolResult run = RunTool(ECHOCANCEL_CLI,
                                   "process -q --far " + (dir / "far.wav").string() + " --near " +
                                       (dir / "near.wav").string() + " -o " + (dir / "out.wav").string() +
                                       " --json " + (dir / "run.json").string() + " --delay " + mode,
                                   dir);
    EXPECT_EQ(run.status, 0) << run.err;
    return ParseJson(ReadText(dir / "run.json"));
}

TEST(DelayPolicy, EveryFrontEndHandsTheLibraryTheSameDelayForTheSameCall)
{
    struct Case {
        int rate;
        int echoDelayMs;
        bool echo;  // without it the estimate is unreliable and the tracker finds nothing
    };
    live_test::ScratchDir dir("echocancel_delay_agreement");
    for (const Case c : {Case{16000, 80, true}, {8000, 230, true}, {16000, 640, true}, {16000, 120, false}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.echoDelayMs) + " ms");
        live_test::Call call = live_test::MakeCall(c.rate, 8.0, c.echoDelayMs, 5, -1, 0, 1.0);
        if (!c.echo)
            call.near = live_test::MakeCall(c.rate, 8.0, c.echoDelayMs, 9, -1, 0, 0.0).near;

        const DelayEstimate estimate = EstimateDelay(call.far, call.near, call.rate);
        const int expected = DelayFromEstimate(estimate.reliable, estimate.delayMs);
        EXPECT_EQ(estimate.reliable, c.echo);
        EXPECT_EQ(ToolRun(call, "auto", dir.path)["delay"]["usedMs"].get<int>(), expected);

        const int tracked = PolicyDelayOfTrack(call);
        const Json track = ToolRun(call, "track", dir.path)["delay"]["track"];
        EXPECT_EQ(track.empty() ? kDefaultDelayMs : track.back()["usedMs"].get<int>(), tracked);
        EXPECT_EQ(LiveDelay(call), tracked);
    }
}

}  // namespace
