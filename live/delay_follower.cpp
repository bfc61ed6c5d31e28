#include "delay_follower.h"

#include <chrono>
#include <mutex>

#include "analysis/delay_tracker.h"
#include "analysis/drift_meter.h"
#include "policy/delay_policy.h"

namespace {

// Two seconds of frame pairs between the audio thread and the worker.
constexpr double kRingSeconds = 2.0;

// FFTW's planner is not thread-safe: trackers are made and destroyed one at a time.
std::mutex& PlannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

}  // namespace

DelayFollower::DelayFollower(int rate, int startDelayMs)
    : frameLength_(rate / 100),
      ring_(static_cast<size_t>(2 * kRingSeconds * rate)),
      delayMs_(startDelayMs)
{
    {
        std::lock_guard<std::mutex> lock(PlannerMutex());
        tracker_ = std::make_unique<DelayTracker>(rate);
    }
    drift_ = std::make_unique<DriftMeter>(rate);
    worker_ = std::thread([this] { Work(); });
}

DelayFollower::~DelayFollower()
{
    stop_.store(true, std::memory_order_release);
    worker_.join();
    std::lock_guard<std::mutex> lock(PlannerMutex());
    tracker_.reset();
}

void DelayFollower::Offer(std::span<const int16_t> far, std::span<const int16_t> near)
{
    const size_t length = static_cast<size_t>(frameLength_);
    if (far.size() != length || near.size() != length)
        return;
    // Room for the whole pair is checked first, since half a pair in the ring would misalign far
    // and near for every later read.
    if (ring_.Capacity() - ring_.Size() < 2 * length) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ring_.Write(far);
    ring_.Write(near);
    offered_.fetch_add(1, std::memory_order_release);
}

void DelayFollower::Work()
{
    const size_t length = static_cast<size_t>(frameLength_);
    int16_t frame[320];
    int seenChanges = -1;
    int64_t seenWindows = 0;
    for (;;) {
        if (ring_.Size() < 2 * length) {
            if (stop_.load(std::memory_order_acquire))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        ring_.Read(std::span<int16_t>(frame, 2 * length));
        tracker_->Push(std::span<const int16_t>(frame, length), std::span<const int16_t>(frame + length, length));
        if (tracker_->Windows() != seenWindows) {
            seenWindows = tracker_->Windows();
            if (drift_->Add(tracker_->LatestWindow())) {
                driftPpm_.store(drift_->Ppm(), std::memory_order_relaxed);
                // The delay stops creeping where it is now, up to a path's width from the path
                // the tracker holds; a correction after leaves it where it is (a step of the
                // delay told would shift the filter against its echo).
                if (drift_->Updates() == 1 && tracker_->Current().established)
                    delayMs_.store(DelayFromEstimate(drift_->DelayMsNow()), std::memory_order_relaxed);
            }
        }
        const TrackedDelay& tracked = tracker_->Current();
        if (tracked.established && tracked.changes != seenChanges) {
            seenChanges = tracked.changes;
            delayMs_.store(DelayFromEstimate(tracked.delayMs), std::memory_order_relaxed);
            paths_.fetch_add(1, std::memory_order_relaxed);
        }
        analysed_.fetch_add(1, std::memory_order_release);
    }
}

void DelayFollower::Drain() { KeepUp(0); }

void DelayFollower::KeepUp(uint64_t frames)
{
    const uint64_t offered = offered_.load(std::memory_order_acquire);
    const uint64_t target = offered > frames ? offered - frames : 0;
    while (analysed_.load(std::memory_order_acquire) < target)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}
