// The far-end-to-microphone delay followed through a call, for a host that hands it to the
// canceller frame by frame. Every quarter second the last second of the microphone is
// correlated with the far end that could have reached it (the same estimator as EstimateDelay,
// over a sliding window); a new path is taken only when kTrackAgreeing windows in a row agree
// on it, so a moving path is followed in about a second and a half and a stray peak is not.
// A window votes only where the far end was active at the lag it votes for and, once a path
// is in use, at that path's delay as well: where the echo of the path in use cannot show (the
// far end fell silent), a peak elsewhere is the local talker resembling the far end by chance.
//
// Push does at most one FFT per call when called with pieces shorter than a quarter second (a
// 10 ms frame: one real transform of 65536 points at 16000 Hz, 32768 at 8000 Hz, 131072 at
// 48000 Hz), and allocates nothing; everything is allocated by the constructor. Not thread-safe: a host that
// keeps its audio thread free of it runs the tracker on a worker and reads Current() there.
#pragma once
#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "analysis/delay_estimate.h"
#include "analysis/far_activity.h"

class CrossSpectrum;

struct TrackedDelay {
    bool established = false;  // a path has been found; until then delayMs is 0
    double delayMs = 0;        // the path in use, ms
    double confidence = 0;     // share of the last kTrackHistory windows whose peak lies on it
    double sinceSeconds = 0;   // stream time at which it was taken
    int changes = 0;           // paths taken after the first
};

// One analysed window, for a caller that draws or prints the track.
struct TrackWindow {
    double endSeconds = 0;  // stream time of the window's last microphone sample
    bool farActive = false; // the far end carried enough for the window to vote
    bool voted = false;     // ... and its peak stood out
    double lagMs = 0;
    double salience = 0;
    double rival = 0;       // the strongest other lag over the peak
};

constexpr int kTrackAgreeing = 4;
constexpr int kTrackHistory = 8;

class DelayTracker {
public:
    explicit DelayTracker(int rate, double maxDelayMs = kLongestEstimatedDelayMs);
    ~DelayTracker();
    DelayTracker(const DelayTracker&) = delete;
    DelayTracker& operator=(const DelayTracker&) = delete;

    // Equal-length pieces of both streams: what the loudspeaker played and what the microphone
    // captured over the same stretch of time.
    void Push(std::span<const int16_t> far, std::span<const int16_t> near);

    const TrackedDelay& Current() const { return current_; }
    // Windows analysed so far, and the latest of them.
    int64_t Windows() const { return windows_; }
    const TrackWindow& LatestWindow() const { return latest_; }
    double Seconds() const { return static_cast<double>(samples_) / rate_; }
    int Rate() const { return rate_; }

private:
    void StartWindow();
    void Step();
    void Decide(const TrackWindow& window);
    double ActiveShareAt(double lagMs) const;

    int rate_;
    size_t maxLag_, hop_, frameLength_;
    std::unique_ptr<CrossSpectrum> spectrum_;
    // Rings of the recent audio, as long as one window's far-end range.
    std::vector<int16_t> farRing_, nearRing_;
    std::vector<int16_t> farStage_, nearStage_;
    size_t ringPos_ = 0;
    int64_t samples_ = 0;
    size_t hopFill_ = 0;
    int stage_ = 0;  // 0 idle, 1..3 the transforms of the pending window still to run
    // Far-end activity per 10 ms frame over the range, as a ring; and the frame being summed.
    FarActivityTracker activity_;
    std::vector<uint8_t> activeRing_, activeStage_;
    size_t activePos_ = 0;
    int activeFrames_ = 0;
    double framePower_ = 0;
    size_t frameFill_ = 0;
    bool pendingActive_ = false;
    double pendingEnd_ = 0;
    // The pending window's spectra and the far end's floor per bin.
    std::vector<std::complex<double>> cross_;
    std::vector<double> power_, floor_;
    bool floorSet_ = false;
    // Recent windows' votes, newest last (lag in samples, or negative for no vote).
    std::array<double, kTrackHistory> history_{};
    int historyCount_ = 0;
    int64_t windows_ = 0;
    TrackWindow latest_;
    TrackedDelay current_;
};
