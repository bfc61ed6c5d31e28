// The far-end-to-microphone delay followed through a live call, off the audio thread, and reported as
// the host layer's delay policy reports a tracked path (DelayFromEstimate). The audio
// thread hands over each frame pair the canceller saw through a lock-free ring and reads the
// delay to report from an atomic; a worker thread runs the tool's delay tracker (a sliding-window
// correlation, a new path taken only once it is clearly established) and publishes what it finds.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include "sample_ring.h"

class DelayTracker;
class DriftMeter;

class DelayFollower {
public:
    // startDelayMs is reported until a path is established. Throws LiveError when it cannot start.
    DelayFollower(int rate, int startDelayMs);
    ~DelayFollower();
    DelayFollower(const DelayFollower&) = delete;
    DelayFollower& operator=(const DelayFollower&) = delete;

    // Audio thread: one frame of each stream. Never waits; a frame that finds the ring full is
    // dropped (the worker has fallen two seconds behind) and counted.
    void Offer(std::span<const int16_t> far, std::span<const int16_t> near);
    int DelayMs() const { return delayMs_.load(std::memory_order_relaxed); }
    uint64_t DroppedFrames() const { return dropped_.load(std::memory_order_relaxed); }
    // Paths established so far.
    int Paths() const { return paths_.load(std::memory_order_relaxed); }
    // The clocks' drift measured on the tracker's windows (DriftMeter), 0 until one is found: the
    // far end to resample at. The frames offered are the far end resampled at the drift read before.
    double DriftPpm() const { return driftPpm_.load(std::memory_order_relaxed); }

    // Waits until every frame offered so far has been analysed (for tests that step in frames).
    void Drain();
    // Waits until at most `frames` frames offered are still to be analysed: a host that feeds
    // faster than real time (a file) is held to the worker's pace instead of losing frames; one
    // at real time does not wait. Not for an audio thread.
    void KeepUp(uint64_t frames);

private:
    void Work();

    int frameLength_;
    SampleRing<int16_t> ring_;  // frames as [far][near]
    std::unique_ptr<DelayTracker> tracker_;  // the worker's
    std::unique_ptr<DriftMeter> drift_;  // the worker's
    std::atomic<double> driftPpm_{0.0};
    std::atomic<int> delayMs_;
    std::atomic<int> paths_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> offered_{0};
    std::atomic<uint64_t> analysed_{0};
    std::atomic<bool> stop_{false};
    std::thread worker_;
};
