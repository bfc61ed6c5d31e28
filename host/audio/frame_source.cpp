/*
 * Turns a reader's interleaved float blocks into a queue of 16-bit mono samples. Fill does the
 * reading: each block is reduced to one channel, converted when the rates differ, turned to 16
 * bits and appended to pending_. Next, Peek and Finished call it before they look at the queue,
 * and only Next consumes samples.
 */
#include "audio/frame_source.h"

#include <algorithm>
#include <cmath>


FrameSource::FrameSource(AudioReader& reader, int channel, int processingRate) : reader_(reader), channel_(channel)
{
    if (reader.Rate() != processingRate)
        resampler_.emplace(reader.Rate(), processingRate);
    interleaved_.resize(4096 * static_cast<size_t>(reader.Channels()));
}

bool FrameSource::Fill(size_t wanted)
{
    while (pending_.size() - pendingStart_ < wanted && !inputEnded_) {
        const size_t frames = reader_.Read(interleaved_);
        const int channels = reader_.Channels();
        mono_.resize(frames);
        for (size_t i = 0; i < frames; ++i) {
            const float* frame = &interleaved_[i * channels];
            if (channel_ > 0) {
                mono_[i] = frame[channel_ - 1];
            } else {
                // The mean, not the sum, keeps the mix within the channels' range: 0.5 and 0.3
                // give 0.4.
                double sum = 0.0;
                for (int c = 0; c < channels; ++c)
                    sum += frame[c];
                mono_[i] = static_cast<float>(sum / channels);
            }
        }
        // The end shows only as a read of zero frames; that last pass still reaches the resampler,
        // empty, to bring out its tail.
        inputEnded_ = frames == 0;
        std::span<const float> samples = mono_;
        if (resampler_) {
            converted_.clear();
            resampler_->Process(mono_, inputEnded_, converted_);
            samples = converted_;
        }
        // Unread samples move down only once more than half are spent, so each move copies less
        // than it frees: with 5000 of 8000 read, 3000 move.
        if (pendingStart_ > 0 && pendingStart_ * 2 > pending_.size()) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_));
            pendingStart_ = 0;
        }
        for (const float s : samples)
            pending_.push_back(ToSample(s));
    }
    return pending_.size() - pendingStart_ >= wanted;
}

size_t FrameSource::Next(std::span<int16_t> out)
{
    Fill(out.size());
    const size_t available = std::min(out.size(), pending_.size() - pendingStart_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_), available, out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(available), out.end(), int16_t{0});
    pendingStart_ += available;
    delivered_ += static_cast<int64_t>(available);
    return available;
}

// The view lies in pending_, so a later call that reads more may leave it dangling.
std::span<const int16_t> FrameSource::Peek(size_t samples)
{
    Fill(samples);
    const size_t available = std::min(samples, pending_.size() - pendingStart_);
    return std::span<const int16_t>(pending_).subspan(pendingStart_, available);
}

bool FrameSource::Finished() { return !Fill(1); }
