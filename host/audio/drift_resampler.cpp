/*
 * Converts 16-bit samples to float, runs them through a Resampler and rounds them back, either for
 * a whole signal at once or piece by piece. In the streaming class, Next and Peek both go through
 * Fill, which pulls input and queues converted output in pending_; pendingStart_ marks how much of
 * that queue has been handed out. DriftCorrected drives the same class over a span in memory, so
 * both routes cut the input alike.
 */
#include "audio/drift_resampler.h"

#include <algorithm>
#include <string>
#include <utility>

#include "audio/frame_source.h"
#include "policy/sample_conversion.h"
#include "files/errors.h"

std::vector<float> ResampleByRatio(std::span<const float> x, double ratio)
{
    Resampler resampler(1.0, ratio);
    std::vector<float> out;
    out.reserve(static_cast<size_t>(static_cast<double>(x.size()) * ratio) + 64);
    resampler.Process(x, true, out);
    return out;
}

std::vector<int16_t> ResampleByRatio(std::span<const int16_t> x, double ratio)
{
    std::vector<float> in(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        in[i] = FromSample(x[i]);
    const std::vector<float> out = ResampleByRatio(in, ratio);
    std::vector<int16_t> samples(out.size());
    for (size_t i = 0; i < out.size(); ++i)
        samples[i] = ToSample(out[i]);
    return samples;
}

// The lambda holds a reference, so source must outlive this object.
DriftCorrectedSource::DriftCorrectedSource(FrameSource& source, double ratio)
    : DriftCorrectedSource([&source](std::span<int16_t> out) { return source.Next(out); }, ratio)
{}

DriftCorrectedSource::DriftCorrectedSource(Read read, double ratio)
    : read_(std::move(read)), resampler_(1.0, ratio), piece_(4096)
{
}

void DriftCorrectedSource::Fill(size_t wanted)
{
    while (!ended_ && pending_.size() - pendingStart_ < wanted) {
        const size_t real = read_(piece_);
        // A short read marks the end and makes Process flush its tail. Input of exactly 8192
        // samples takes a third read, which returns 0 and flushes with no new input.
        ended_ = real < piece_.size();
        in_.resize(real);
        for (size_t i = 0; i < real; ++i)
            in_[i] = FromSample(piece_[i]);
        out_.clear();
        resampler_.Process(in_, ended_, out_);
        // Dropping consumed samples only once they are at least half the queue keeps the move no
        // larger than what is dropped.
        if (pendingStart_ > 0 && pendingStart_ >= pending_.size() / 2) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_));
            pendingStart_ = 0;
        }
        for (const float v : out_)
            pending_.push_back(ToSample(v));
    }
}

size_t DriftCorrectedSource::Next(std::span<int16_t> out)
{
    Fill(out.size());
    const size_t real = std::min(out.size(), pending_.size() - pendingStart_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_), real, out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(real), out.end(), int16_t{0});
    pendingStart_ += real;
    return real;
}

std::span<const int16_t> DriftCorrectedSource::Peek(size_t samples)
{
    // pendingStart_ stays put, so Next returns these samples again. The span lasts only until the
    // next Fill, which may shift or reallocate pending_.
    Fill(samples);
    return std::span<const int16_t>(pending_).subspan(pendingStart_,
                                                     std::min(samples, pending_.size() - pendingStart_));
}

std::vector<int16_t> DriftCorrected(std::span<const int16_t> far, double ratio)
{
    size_t at = 0;
    DriftCorrectedSource source(
        [&](std::span<int16_t> out) {
            const size_t real = std::min(out.size(), far.size() - at);
            std::copy_n(far.begin() + static_cast<std::ptrdiff_t>(at), real, out.begin());
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(real), out.end(), int16_t{0});
            at += real;
            return real;
        },
        ratio);
    std::vector<int16_t> moved;
    std::vector<int16_t> piece(4096);
    for (;;) {
        const size_t real = source.Next(piece);
        moved.insert(moved.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(real));
        // Next comes up short only once the input has ended and the queue is drained, so the tail
        // is already in moved.
        if (real < piece.size())
            return moved;
    }
}
