#include "live_adapter.h"

#include <algorithm>

#include "policy/sample_conversion.h"
#include "delay_follower.h"
#include "interface/AECLIB.h"

namespace {

inline int16_t ToLibrary(int16_t sample) { return sample; }
inline int16_t ToLibrary(float sample) { return ToSample(sample); }

// T appears only in the return type and can't be deduced, so callers have to name it.
template <typename T>
T FromLibrary(int16_t sample);
template <>
int16_t FromLibrary<int16_t>(int16_t sample) { return sample; }
template <>
float FromLibrary<float>(int16_t sample) { return FromSample(sample); }

}  // namespace

LiveAdapter::LiveAdapter(const LiveSettings& settings)
    : rate_(settings.rate),
      frameLength_(settings.rate / 100),
      delayMs_(settings.delayMs),
      tag_(settings.tag),
      farRing_(kFarQueueSamples)
{
    // Passing this check bounds frameLength_ to 80 or 160 samples, which is what keeps every later
    // write inside the 160-sample frame arrays.
    if (!LiveRateSupported(settings.rate))
        throw LiveError(LiveFormatRefusal(settings.rate, 1));
    if (settings.trackDelay)
        follower_ = std::make_unique<DelayFollower>(settings.rate, settings.delayMs);
    instance_ = GetAECObject();
    if (instance_ == nullptr)
        throw LiveError("out of memory creating the canceller");
    if (instance_->Init(static_cast<int16_t>(rate_)) != 0) {
        // The destructor doesn't run when a constructor throws, so the instance has to be released
        // by hand.
        instance_->Release();
        throw LiveError(LiveFormatRefusal(settings.rate, 1));
    }
}

LiveAdapter::~LiveAdapter() { instance_->Release(); }

int LiveAdapter::DelayMs() const
{
    return TracksDelay() ? follower_->DelayMs() : delayMs_.load(std::memory_order_relaxed);
}

double LiveAdapter::DriftPpm() const { return follower_ ? follower_->DriftPpm() : 0.0; }

void LiveAdapter::SetDelayMs(int delayMs)
{
    delayMs_.store(std::clamp(delayMs, kAecMinDelayMs, kAecMaxDelayMs), std::memory_order_relaxed);
    pinned_.store(true, std::memory_order_relaxed);
}

bool LiveAdapter::ResumeTracking()
{
    if (follower_ == nullptr)
        return false;
    pinned_.store(false, std::memory_order_relaxed);
    return true;
}

template <typename T>
void LiveAdapter::PushFarSamples(std::span<const T> samples)
{
    // A fixed stack buffer avoids allocating on the playback thread; a push of 600 samples goes
    // through as 256, 256 and 88.
    int16_t converted[256];
    while (!samples.empty()) {
        const size_t n = std::min(samples.size(), std::size(converted));
        for (size_t i = 0; i < n; ++i)
            converted[i] = ToLibrary(samples[i]);
        const size_t written = farRing_.Write(std::span<const int16_t>(converted, n));
        // What the ring didn't take is counted and lost, never retried, so the playback side
        // doesn't wait.
        if (written < n)
            farDropped_.fetch_add(n - written, std::memory_order_relaxed);
        samples = samples.subspan(n);
    }
}

void LiveAdapter::PushFar(std::span<const float> samples) { PushFarSamples(samples); }
void LiveAdapter::PushFar(std::span<const int16_t> samples) { PushFarSamples(samples); }

// The far-end frame goes in first, as a host hands over what it plays before the microphone frame
// that holds its echo; with no far end queued the frame is cancelled against silence.
void LiveAdapter::CancelFrame()
{
    const size_t length = static_cast<size_t>(frameLength_);
    if (follower_) {
        // Two clocks: the far end read at the drift measured, continuously; unchanged until one is
        // found. Samples the queue lacks are silence.
        if (farResampler_.Frame(farRing_, follower_->DriftPpm(), std::span<int16_t>(farFrame_, length)) > 0)
            counters_.farMissingFrames += 1;
    } else if (farRing_.Size() >= length) {
        farRing_.Read(std::span<int16_t>(farFrame_, length));
    } else {
        std::fill_n(farFrame_, length, int16_t{0});
        counters_.farMissingFrames += 1;
    }
    const int16_t frameLength = static_cast<int16_t>(frameLength_);
    instance_->PutFarEnd(farFrame_, frameLength, static_cast<int16_t>(tag_.load(std::memory_order_relaxed)));
    instance_->ProcessNearEnd(nearFrame_, outFrame_, frameLength, static_cast<int16_t>(DelayMs()));
    // The tracker sees what the canceller saw; a path it takes applies from a later frame.
    if (follower_)
        follower_->Offer(std::span<const int16_t>(farFrame_, length), std::span<const int16_t>(nearFrame_, length));
    counters_.frames += 1;
    if (tap_ != nullptr)
        tap_->OnFrame(std::span<const int16_t>(farFrame_, length), std::span<const int16_t>(nearFrame_, length),
                      std::span<const int16_t>(outFrame_, length));
}

template <typename T>
size_t LiveAdapter::CancelSamples(std::span<const T> near, std::span<T> out)
{
    const size_t length = static_cast<size_t>(frameLength_);
    size_t written = 0;
    // The part-frame survives between calls. At 16000 Hz, 400 samples into an empty frame complete
    // two frames, return 320 and leave 80 in nearFrame_.
    for (const T sample : near) {
        nearFrame_[nearFill_++] = ToLibrary(sample);
        if (nearFill_ < length)
            continue;
        CancelFrame();
        nearFill_ = 0;
        // With too little room in out the frame is still cancelled, but the samples that don't fit
        // are lost.
        const size_t n = std::min(length, out.size() - written);
        for (size_t i = 0; i < n; ++i)
            out[written + i] = FromLibrary<T>(outFrame_[i]);
        written += n;
    }
    return written;
}

size_t LiveAdapter::Cancel(std::span<const float> near, std::span<float> out) { return CancelSamples(near, out); }
size_t LiveAdapter::Cancel(std::span<const int16_t> near, std::span<int16_t> out) { return CancelSamples(near, out); }

template <typename T>
size_t LiveAdapter::FinishSamples(std::span<T> out)
{
    const size_t real = nearFill_;
    if (real == 0)
        return 0;
    // The tail still holds samples of the previous frame, so it must be overwritten before
    // cancelling.
    std::fill(nearFrame_ + real, nearFrame_ + frameLength_, int16_t{0});
    CancelFrame();
    // A second Finish with no new input then returns 0.
    nearFill_ = 0;
    const size_t n = std::min(real, out.size());
    for (size_t i = 0; i < n; ++i)
        out[i] = FromLibrary<T>(outFrame_[i]);
    return n;
}

size_t LiveAdapter::Finish(std::span<float> out) { return FinishSamples(out); }
size_t LiveAdapter::Finish(std::span<int16_t> out) { return FinishSamples(out); }

// Pieces of at most a frame go in before their output leaves, so at most one frame completes per
// piece and whole-frame blocks leave undelayed. The first block that is not whole frames sets the
// delay to a frame less one sample, the most a part-frame can wait; silence fills it once.
template <typename T>
void LiveAdapter::ProcessSamples(std::span<const T> near, std::span<T> out)
{
    const size_t length = static_cast<size_t>(frameLength_);
    near = near.first(std::min(near.size(), out.size()));
    // A block that leaves part of a frame behind takes the delay from its first sample, so that
    // none of its output leaves undelayed before the silence.
    if (processLatency_ == 0 && (nearFill_ + near.size()) % length != 0) {
        processLatency_ = frameLength_ - 1;
        zerosOwed_ = length - 1;
    }
    size_t done = 0;
    while (done < near.size()) {
        const size_t piece = std::min(length, near.size() - done);
        for (size_t i = 0; i < piece; ++i) {
            nearFrame_[nearFill_++] = ToLibrary(near[done + i]);
            if (nearFill_ < length)
                continue;
            CancelFrame();
            nearFill_ = 0;
            for (size_t k = 0; k < length; ++k)
                pending_[(pendingStart_ + pendingCount_ + k) % kPendingCapacity] = outFrame_[k];
            pendingCount_ += length;
        }
        if (processLatency_ == 0 && pendingCount_ < piece) {
            processLatency_ = frameLength_ - 1;
            zerosOwed_ = length - 1;
        }
        for (size_t i = 0; i < piece; ++i) {
            int16_t sample = 0;
            if (zerosOwed_ > 0) {
                zerosOwed_ -= 1;
            } else if (pendingCount_ > 0) {
                sample = pending_[pendingStart_];
                pendingStart_ = (pendingStart_ + 1) % kPendingCapacity;
                pendingCount_ -= 1;
            }
            out[done + i] = FromLibrary<T>(sample);
        }
        done += piece;
    }
}

void LiveAdapter::Process(std::span<const float> near, std::span<float> out) { ProcessSamples(near, out); }
void LiveAdapter::Process(std::span<const int16_t> near, std::span<int16_t> out) { ProcessSamples(near, out); }

// The held-back output is the last LatencySamples samples given; as much silence pushes them out,
// padding the last part-frame, and the stream then starts on a frame boundary again.
template <typename T>
size_t LiveAdapter::EndStreamSamples(std::span<T> out)
{
    const size_t owed = static_cast<size_t>(processLatency_);
    T silence[kPendingCapacity] = {};
    T held[kPendingCapacity];
    size_t written = 0;
    if (owed > 0) {
        ProcessSamples(std::span<const T>(silence, owed), std::span<T>(held, owed));
        written = std::min(owed, out.size());
        std::copy_n(held, written, out.begin());
    }
    ClearStream();
    return written;
}

size_t LiveAdapter::EndStream(std::span<float> out) { return EndStreamSamples(out); }
size_t LiveAdapter::EndStream(std::span<int16_t> out) { return EndStreamSamples(out); }

void LiveAdapter::Restart()
{
    instance_->Init(static_cast<int16_t>(rate_));
    ClearStream();
}

void LiveAdapter::ClearStream()
{
    farRing_.Skip(farRing_.Size());
    farResampler_.Reset();
    nearFill_ = 0;
    pendingStart_ = 0;
    pendingCount_ = 0;
    processLatency_ = 0;
    zerosOwed_ = 0;
}
