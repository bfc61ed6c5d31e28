// The audio-thread side of the adapter allocates nothing once it is made: every operator new on
// the calling thread is counted while frames flow, fixed delay and tracked alike.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "policy/sample_conversion.h"
#include "delay_follower.h"
#include "live_adapter.h"
#include "live_call.h"

namespace {
thread_local bool tCounting = false;
thread_local long tAllocations = 0;
}  // namespace

void* operator new(std::size_t size)
{
    if (tCounting)
        tAllocations += 1;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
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
        LiveAdapter streaming(settings), blocks(settings);
        std::vector<float> out(near.size() + 160);
        std::vector<int16_t> outShorts(near.size());
        tAllocations = 0;
        tCounting = true;
        size_t written = 0;
        for (size_t start = 0; start + 441 <= near.size(); start += 441) {
            streaming.PushFar(std::span<const float>(far).subspan(start, 441));
            written += streaming.Cancel(std::span<const float>(near).subspan(start, 441), std::span<float>(out).subspan(written));
            blocks.PushFar(std::span<const int16_t>(call.far).subspan(start, 441));
            blocks.Process(std::span<const int16_t>(call.near).subspan(start, 441), std::span<int16_t>(outShorts).subspan(start, 441));
        }
        streaming.Finish(std::span<float>(out).subspan(written));
        blocks.Restart();
        tCounting = false;
        EXPECT_EQ(tAllocations, 0);
        EXPECT_GT(written, 0u);
    }
}

}  // namespace
