#include "delay_follower.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "live_adapter.h"
#include "live_call.h"

namespace {

// The delay the adapter reports frame by frame, the worker caught up after every frame as if it
// ran in no time.
std::vector<int> DelayTrack(const live_test::Call& call)
{
    LiveSettings settings;
    settings.rate = call.rate;
    settings.trackDelay = true;
    LiveAdapter adapter(settings);
    const size_t length = static_cast<size_t>(adapter.FrameLength());
    std::vector<int16_t> out(length);
    std::vector<int> track;
    for (size_t start = 0; start + length <= call.near.size(); start += length) {
        adapter.PushFar(std::span<const int16_t>(call.far).subspan(start, length));
        adapter.Cancel(std::span<const int16_t>(call.near).subspan(start, length), out);
        adapter.Follower()->Drain();
        track.push_back(adapter.DelayMs());
    }
    EXPECT_EQ(adapter.Follower()->DroppedFrames(), 0u);
    return track;
}

TEST(DelayFollower, FollowsAPathChangeWithinTwoSeconds)
{
    // Echo at 80 ms (direct sound 83 ms), moved to 230 ms (233 ms) at 5 s; the talker joins at 9 s.
    for (const int rate : {16000, 8000}) {
        SCOPED_TRACE(rate);
        const live_test::Call call = live_test::MakeCall(rate, 12.0, 80, 7, 5.0, 230, 0.75);
        const std::vector<int> track = DelayTrack(call);
        ASSERT_EQ(track.size(), 1200u);
        EXPECT_EQ(track[0], kDefaultDelayMs);  // until a path is established
        // The first path, held until the change.
        EXPECT_GE(track[490], 80);
        EXPECT_LE(track[490], 82);
        EXPECT_TRUE(std::all_of(track.begin() + 300, track.begin() + 500, [&](int d) { return d == track[490]; }));
        // The new one within 2 s, held to the end through the talker.
        const auto moved = std::find_if(track.begin() + 500, track.end(), [](int d) { return d >= 229 && d <= 232; });
        ASSERT_NE(moved, track.end());
        EXPECT_LE(moved - track.begin(), 700);
        EXPECT_TRUE(std::all_of(moved, track.end(), [&](int d) { return d == *moved; }));
    }
}

TEST(DelayFollower, KeepsUpWithAnAudioThreadThatNeverWaits)
{
    // Five times real time, the worker on its own: the path is found and no frame is dropped.
    const live_test::Call call = live_test::MakeCall(16000, 6.0, 120, 3, -1, 0, 1.0);
    LiveSettings settings;
    settings.trackDelay = true;
    LiveAdapter adapter(settings);
    std::vector<int16_t> out(160);
    for (size_t start = 0; start + 160 <= call.near.size(); start += 160) {
        adapter.PushFar(std::span<const int16_t>(call.far).subspan(start, 160));
        adapter.Cancel(std::span<const int16_t>(call.near).subspan(start, 160), out);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    adapter.Follower()->Drain();
    EXPECT_EQ(adapter.Follower()->DroppedFrames(), 0u);
    EXPECT_EQ(adapter.Follower()->Paths(), 1);
    EXPECT_GE(adapter.DelayMs(), 120);
    EXPECT_LE(adapter.DelayMs(), 122);
}

TEST(DelayFollower, AFixedDelaySetWhileTrackingIsAppliedUntilTrackingResumes)
{
    const live_test::Call call = live_test::MakeCall(16000, 4.0, 120, 3, -1, 0, 1.0);
    LiveSettings settings;
    settings.trackDelay = true;
    LiveAdapter adapter(settings);
    std::vector<int16_t> out(160);
    auto run = [&](size_t from, size_t to) {
        for (size_t start = from; start + 160 <= to; start += 160) {
            adapter.PushFar(std::span<const int16_t>(call.far).subspan(start, 160));
            adapter.Cancel(std::span<const int16_t>(call.near).subspan(start, 160), out);
            adapter.Follower()->Drain();
        }
    };
    adapter.SetDelayMs(500);
    EXPECT_FALSE(adapter.TracksDelay());
    run(0, call.near.size() / 2);
    EXPECT_EQ(adapter.DelayMs(), 500);  // pinned, though the tracker has found the path by now
    EXPECT_EQ(adapter.Follower()->Paths(), 1);
    EXPECT_TRUE(adapter.ResumeTracking());
    EXPECT_TRUE(adapter.TracksDelay());
    EXPECT_GE(adapter.DelayMs(), 120);
    EXPECT_LE(adapter.DelayMs(), 122);

    LiveAdapter fixed(LiveSettings{});
    EXPECT_FALSE(fixed.ResumeTracking());
    EXPECT_EQ(fixed.DelayMs(), kDefaultDelayMs);
}

}  // namespace
