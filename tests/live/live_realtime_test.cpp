// The audio-thread side of the adapter allocates nothing once it is made: every operator new on
// the calling thread is counted while frames flow, fixed delay and tracked alike, and while the far
// end is resampled through a clock drift found during the call.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "audio/drift_resampler.h"
#include "delay_follower.h"
#include "live_adapter.h"
#include "live_call.h"
#include "policy/sample_conversion.h"

namespace {
// Kept per thread, so allocations of other threads do not count and the counter needs no locking.
thread_local bool tCounting = false;
thread_local long tAllocations = 0;
}  // namespace

// Replaces the global operator new for the whole test program; outside the counted stretch it just
// passes on to malloc. A request for zero bytes asks for one, since new must not return null.
void* operator new(std::size_t size)
{
    if (tCounting)
        tAllocations += 1;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
// Memory now comes from malloc, so both forms of delete have to give it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(LiveAdapterRealTime, NothingIsAllocatedWhileFramesFlow)
{
    const live_test::Call call = live_test::MakeCall(16000, 3.0, 60, 7, -1, 0, 0.6);
    std::vector<float> far(call.far.size()), near(call.near.size());
    for (size_t i = 0; i < far.size(); ++i) {
        far[i] = FromSample(call.far[i]);
        near[i] = FromSample(call.near[i]);
    }
    for (const bool track : {false, true}) {
        SCOPED_TRACE(track ? "tracked delay" : "fixed delay");
        LiveSettings settings;
        settings.trackDelay = track;
        // Made before counting starts, as construction may allocate. One adapter takes the Cancel
        // path with floats, the other the Process path with shorts.
        LiveAdapter streaming(settings), blocks(settings);
        std::vector<float> out(near.size() + 160);
        std::vector<int16_t> outShorts(near.size());
        tAllocations = 0;
        tCounting = true;
        size_t written = 0;
        // 441 is no multiple of the frame length, so part-frames are carried between calls. A
        // shorter rest at the end is left out.
        for (size_t start = 0; start + 441 <= near.size(); start += 441) {
            streaming.PushFar(std::span<const float>(far).subspan(start, 441));
            written += streaming.Cancel(std::span<const float>(near).subspan(start, 441), std::span<float>(out).subspan(written));
            blocks.PushFar(std::span<const int16_t>(call.far).subspan(start, 441));
            blocks.Process(std::span<const int16_t>(call.near).subspan(start, 441), std::span<int16_t>(outShorts).subspan(start, 441));
        }
        streaming.Finish(std::span<float>(out).subspan(written));
        blocks.Restart();
        // Counting stops before the checks, since the test framework may allocate itself.
        tCounting = false;
        EXPECT_EQ(tAllocations, 0);
        // Guards against a run that allocates nothing because it processes nothing.
        EXPECT_GT(written, 0u);
    }
}

TEST(LiveAdapterRealTime, NothingIsAllocatedWhileTheFarEndIsResampled)
{
    // A minute and a quarter across two clocks 300 ppm apart: the drift is found after some 40 s
    // and the far end resampled from then on.
    constexpr double kPpm = 300.0;
    const live_test::Call call = live_test::MakeCall(8000, 75.0, 60, 7, -1, 0, 2.0);
    const std::vector<int16_t> near = ResampleByRatio(std::span<const int16_t>(call.near), DriftRatio(kPpm));
    LiveSettings settings;
    settings.rate = 8000;
    settings.trackDelay = true;
    LiveAdapter adapter(settings);
    std::vector<int16_t> out(80);
    size_t pushed = 0;
    bool resampled = false;
    tAllocations = 0;
    tCounting = true;
    for (size_t j = 0; (j + 1) * 80 <= call.near.size(); ++j) {
        // The far end at its own device's pace, two frames ahead.
        while (static_cast<double>(pushed) < static_cast<double>(j) / (1.0 + kPpm * 1e-6) + 2.0) {
            adapter.PushFar(std::span<const int16_t>(call.far).subspan(pushed * 80, 80));
            ++pushed;
        }
        resampled = resampled || adapter.DriftPpm() != 0.0;
        adapter.Process(std::span<const int16_t>(near).subspan(j * 80, 80), out);
        if (j % 25 == 24)
            adapter.Follower()->Drain();
    }
    tCounting = false;
    EXPECT_EQ(tAllocations, 0);
    EXPECT_TRUE(resampled);
    EXPECT_NEAR(adapter.DriftPpm(), kPpm, 9.0);
}

}  // namespace
