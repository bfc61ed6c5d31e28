// The far end of a running call moved onto the microphone's clock: a windowed-sinc interpolator
// that reads the far-end queue at 1 / (1 + drift) samples per output sample. The drift may change
// at any frame; the interpolation point carries on from where it was, so the far end bends without
// a step. Until a drift is first given the queue's frames pass unchanged (bit for bit what the
// canceller got before). Fixed storage: nothing allocates, locks or waits after construction.
//
// Queue is any single-reader queue of 16-bit samples with Size() and Read(span) -> samples read.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

class FarStreamResampler {
public:
    static constexpr size_t kMaxFrame = 160;

    FarStreamResampler();

    // One frame of far end (at most kMaxFrame samples) at `ppm`; returns how many of the queue's
    // samples it needed and did not find (zeros take their place).
    template <typename Queue>
    size_t Frame(Queue& queue, double ppm, std::span<int16_t> out);
    // Resampling: a drift has been given since the last Reset.
    bool Engaged() const { return engaged_; }
    void Reset();

private:
    static constexpr int kHalf = 32;  // taps either side of the point
    static constexpr int kTaps = 2 * kHalf;  // a multiple of 8: Interpolate sums eight lanes
    static constexpr int kPhases = 256;  // table rows 1/256 of a sample apart, interpolated between
    static constexpr size_t kBuffer = 1024;  // queue samples held, history included
    // Samples past a frame its last point may need (kHalf, and one each for the rounding of the
    // point and a drift below zero), and the frames a short queue may put off the start.
    static constexpr size_t kLookAhead = kHalf + 2;
    static constexpr int kMaxDeferredFrames = 100;
    // History kept while passing: the taps behind a point stepped back by the look-ahead.
    static constexpr size_t kHistory = 2 * kTaps;

    // Passing unchanged: the frame as queued, its end kept as history.
    template <typename Queue>
    size_t Pass(Queue& queue, std::span<int16_t> out);
    // Where each output sample's point lies for this frame; returns the samples the buffer must hold.
    size_t Plan(size_t n, double ppm);
    // Makes room for `needed` samples, dropping history no point reaches any more; returns the new need.
    size_t Compact(size_t needed);
    void Interpolate(std::span<int16_t> out) const;

    float table_[kPhases + 1][kTaps];
    float buffer_[kBuffer] = {};
    size_t count_ = kHistory;  // valid samples in buffer_ (a history of silence at the start)
    size_t index_ = kHistory;  // the sample at or before the next output point
    double fraction_ = 0.0;  // how far the point lies past it, 0..1
    bool engaged_ = false;
    int deferred_ = 0;
    // This frame's points.
    size_t pointIndex_[kMaxFrame] = {};
    double pointFraction_[kMaxFrame] = {};
};

template <typename Queue>
size_t FarStreamResampler::Pass(Queue& queue, std::span<int16_t> out)
{
    size_t missing = 0;
    // Silence, taking nothing, when a whole frame is not there yet.
    if (queue.Size() >= out.size()) {
        queue.Read(out);
    } else {
        std::fill(out.begin(), out.end(), int16_t{0});
        missing = out.size();
    }
    const size_t n = out.size();
    if (n >= kHistory) {
        std::copy(out.end() - static_cast<std::ptrdiff_t>(kHistory), out.end(), buffer_);
    } else {
        std::copy(buffer_ + n, buffer_ + kHistory, buffer_);
        std::copy(out.begin(), out.end(), buffer_ + kHistory - n);
    }
    count_ = kHistory;
    index_ = kHistory;
    fraction_ = 0.0;
    return missing;
}

template <typename Queue>
size_t FarStreamResampler::Frame(Queue& queue, double ppm, std::span<int16_t> out)
{
    out = out.first(std::min(out.size(), kMaxFrame));
    if (out.empty())
        return 0;
    if (!engaged_) {
        if (ppm == 0.0)
            return Pass(queue, out);
        // The frame's points need samples past it: waited for a while when the queue holds too
        // few, then found by stepping the point back over the history (once, repeating at most
        // kLookAhead samples).
        const size_t ahead = queue.Size() > out.size() ? queue.Size() - out.size() : 0;
        if (ahead < kLookAhead && ++deferred_ <= kMaxDeferredFrames)
            return Pass(queue, out);
        engaged_ = true;
        index_ -= kLookAhead - std::min(ahead, kLookAhead);
    }
    const size_t needed = Compact(Plan(out.size(), ppm));
    int16_t piece[kMaxFrame + kLookAhead];
    while (count_ < needed) {
        const size_t got = queue.Read(std::span<int16_t>(piece, std::min(needed - count_, std::size(piece))));
        if (got == 0)
            break;
        std::copy(piece, piece + got, buffer_ + count_);
        count_ += got;
    }
    // Samples only the outer taps reach and the queue lacks are silence for this frame alone, read
    // from the queue with the next. Points past the queue's end are silence, and told; the next
    // frame starts at the first sample still to come, as a frame passed unchanged waits for its
    // samples, so that a queue run short gains back what it lacked instead of staying short.
    const size_t reached = pointIndex_[out.size() - 1] + 1;
    std::fill(buffer_ + count_, buffer_ + needed, 0.0f);
    Interpolate(out);
    if (count_ >= reached)
        return 0;
    const size_t missing = reached - count_;
    index_ = count_;
    fraction_ = 0.0;
    return missing;
}
