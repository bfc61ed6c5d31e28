// The canceller as a live host drives it: audio of any block size, float or 16-bit, is cut into
// 10 ms frames; every whole near-end frame is cancelled against the far-end frame queued ahead of
// it, and the output leaves in the host's own blocks.
//
// Threads: the far end may be pushed from one thread (the playback side) while another (the capture
// side) cancels; each side belongs to one thread at a time. Nothing on either side allocates, locks
// or waits once the adapter is made.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/far_stream_resampler.h"
#include "live_settings.h"
#include "sample_ring.h"

class AECLIB;
class DelayFollower;

// Called on the capture thread after each frame with the three frames the library saw.
struct FrameTap {
    virtual ~FrameTap() = default;
    virtual void OnFrame(std::span<const int16_t> far, std::span<const int16_t> near, std::span<const int16_t> out) = 0;
};

struct LiveCounters {
    uint64_t frames = 0;               // near-end frames cancelled
    uint64_t farMissingFrames = 0;     // frames cancelled against silence: no far end had arrived
    uint64_t farDroppedSamples = 0;    // far-end samples refused because the far queue was full
};

class LiveAdapter {
public:
    // Throws LiveError for a rate the canceller does not take, or when it cannot be made.
    explicit LiveAdapter(const LiveSettings& settings);
    ~LiveAdapter();
    LiveAdapter(const LiveAdapter&) = delete;
    LiveAdapter& operator=(const LiveAdapter&) = delete;

    int Rate() const { return rate_; }
    int FrameLength() const { return frameLength_; }

    // Playback side: the far end as it is about to be played.
    void PushFar(std::span<const float> samples);
    void PushFar(std::span<const int16_t> samples);

    // Capture side, streaming: takes every near-end sample and writes the output of each frame
    // completed, as soon as it is complete; returns how many samples it wrote. `out` needs room for
    // OutputRoom(near.size()) samples. Output sample i belongs to near-end sample i.
    size_t Cancel(std::span<const float> near, std::span<float> out);
    size_t Cancel(std::span<const int16_t> near, std::span<int16_t> out);
    size_t OutputRoom(size_t nearSamples) const { return (nearFill_ + nearSamples) / frameLength_ * frameLength_; }
    // End of the near end: the last part-frame is cancelled padded with silence and its real
    // samples written (fewer than a frame).
    size_t Finish(std::span<float> out);
    size_t Finish(std::span<int16_t> out);

    // Capture side, block for block: writes exactly near.size() samples. While blocks are whole
    // frames the output is not delayed; from the first block that is not, it is delayed by one
    // frame less one sample (LatencySamples), which any block size can keep.
    void Process(std::span<const float> near, std::span<float> out);
    void Process(std::span<const int16_t> near, std::span<int16_t> out);
    int LatencySamples() const { return processLatency_; }
    // Capture side, block for block: the end of a stream. Writes the output still held back
    // (LatencySamples of it; `out` needs that room), the last part-frame cancelled padded with
    // silence; the far end queued is dropped and the next block starts a new stream on a frame
    // boundary. The canceller and the tracker keep what they learned.
    size_t EndStream(std::span<float> out);
    size_t EndStream(std::span<int16_t> out);

    // Capture side: a new call; the canceller starts afresh and queued far end is dropped.
    void Restart();

    // Any thread. The delay the library is told with each frame: the fixed one, or the tracked one
    // (the fixed one until a path is established).
    int DelayMs() const;
    // A fixed delay from the next frame. On an adapter made to track the delay it stops following
    // the tracker (which goes on measuring) until ResumeTracking.
    void SetDelayMs(int delayMs);
    // Follows the tracker again; false when the adapter was made without one.
    bool ResumeTracking();
    bool TracksDelay() const { return follower_ != nullptr && !pinned_.load(std::memory_order_relaxed); }
    // The tracker, when the delay is tracked (for its counters, and for tests that step in frames).
    DelayFollower* Follower() { return follower_.get(); }
    void SetTag(int tag) { tag_.store(tag, std::memory_order_relaxed); }
    // Any thread. While the delay is tracked (pinned or not), the clocks' drift measured on it: the
    // far end is resampled onto the microphone's clock at it; 0 until one is found, when the far
    // end passes unchanged.
    double DriftPpm() const;

    // Set before frames flow; the tap must outlive the adapter's use of it.
    void SetFrameTap(FrameTap* tap) { tap_ = tap; }
    // Capture side.
    const LiveCounters& Counters() const { return counters_; }
    uint64_t FarDroppedSamples() const { return farDropped_.load(std::memory_order_relaxed); }
    // Playback side: far-end samples queued that no near-end frame has taken yet.
    size_t FarQueuedSamples() const { return farRing_.Size(); }
    static constexpr size_t FarQueueCapacity() { return kFarQueueSamples; }
    // The canceller itself, for a host that reads its state (the filter's energy) between blocks.
    AECLIB* Instance() const { return instance_; }

private:
    template <typename T>
    void PushFarSamples(std::span<const T> samples);
    template <typename T>
    size_t CancelSamples(std::span<const T> near, std::span<T> out);
    template <typename T>
    size_t FinishSamples(std::span<T> out);
    template <typename T>
    void ProcessSamples(std::span<const T> near, std::span<T> out);
    template <typename T>
    size_t EndStreamSamples(std::span<T> out);
    // Nothing of the stream kept: far end queued, near end gathered, output held back.
    void ClearStream();
    void CancelFrame();

    AECLIB* instance_ = nullptr;
    int rate_;
    int frameLength_;
    std::atomic<int> delayMs_;
    std::atomic<bool> pinned_{false};  // a fixed delay set over the tracked one
    std::atomic<int> tag_;
    FrameTap* tap_ = nullptr;
    std::unique_ptr<DelayFollower> follower_;

    // The far end waiting for its near-end frame: two seconds at 16000 Hz.
    static constexpr size_t kFarQueueSamples = 32768;
    SampleRing<int16_t> farRing_;
    std::atomic<uint64_t> farDropped_{0};
    FarStreamResampler farResampler_;  // capture side

    // Capture side only.
    int16_t farFrame_[160] = {};
    int16_t nearFrame_[160] = {};
    int16_t outFrame_[160] = {};
    size_t nearFill_ = 0;
    // Block-for-block output waiting to leave: at most one frame plus the latency.
    static constexpr size_t kPendingCapacity = 320;
    int16_t pending_[kPendingCapacity] = {};
    size_t pendingStart_ = 0;
    size_t pendingCount_ = 0;
    int processLatency_ = 0;
    size_t zerosOwed_ = 0;
    LiveCounters counters_;
};
