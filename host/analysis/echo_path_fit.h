// The echo the far end explains, and the attenuation figures that rest on it.
//
// The far-end-to-microphone path is fitted from the two recordings, four seconds at a time (short
// enough to follow a path that moves): a linear fit in the frequency domain, the cross spectrum
// of microphone and far end over their auto spectrum, averaged over frames of about a second
// that overlap by three quarters. The fitted path turned into an impulse response, 256 ms before
// to 512 ms after the bulk delay, gives the fitted echo; the microphone less the fitted echo is
// what the far end cannot explain (the local talker, noise). A 10 ms frame is far-only when the
// far end is active at the path and the unexplained part is neither above the microphone's
// background by kTalkerOverFloorDb nor within kTalkerUnderEchoDb of the fitted echo.
//
// Memory: the last 4 s of audio plus twice the fit frame and the bulk delay (about 8 s, 0.3 MB at
// 16 kHz), a few FFT buffers (about 5 MB), the far and near spectra of a segment's fit frames
// (transformed once for both passes: 4.2 MB at 16 kHz), and at most kMaxFitEntries per-second
// sums (100 kB), whatever the length of the call.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "analysis/far_activity.h"

// What the run shows over the frames the fit finds far-only.
struct EchoFigures {
    bool echoFound = false;  // the fitted echo stands above what chance fits of the far end
    double echoOverRestDb = 0;  // fitted echo over the unexplained part, far-active frames
    double activeSeconds = 0;  // far-end-active frames past the canceller's start-up
    double farOnlySeconds = 0;
    std::optional<double> attenuationDb;  // microphone over output: what the far end hears
    std::optional<double> linearDb;  // microphone over the linear filter's output
    std::optional<double> suppressionDb;  // the rest: attenuationDb less linearDb
    std::optional<double> uncertaintyDb;  // two standard errors of attenuationDb over its seconds (if kept)
};

// One 10 ms frame as the canceller saw and left it.
struct FitFrame {
    double nearPower = 0, outPower = 0;
    double linearNearPower = 0, linearPower = 0;  // over the frame's last block
    bool passThrough = false;
};

// A second of far-only frames (or more, on a long call: see kMaxFitEntries).
struct FitSecond {
    int frames = 0;
    double nearEnergy = 0, outEnergy = 0;
};

constexpr double kTalkerOverFloorDb = 6.0;
constexpr double kTalkerUnderEchoDb = 6.0;
// Fitted echo over the unexplained part that no chance fit of an unrelated far end reaches
// (those stay near -7 dB: a fit of some 17 frames explains about a sixth of anything).
constexpr double kEchoFoundDb = -3.0;
constexpr double kFitSegmentSeconds = 4.0;
// Per-second entries kept at most, as for the run's per-second series: a longer call merges
// neighbours in pairs, so that memory stays bounded whatever its length.
constexpr size_t kMaxFitEntries = 4096;

class EchoPathFit {
public:
    // delayMs: the bulk delay of the path, the best known (an estimate, else the one used);
    // estimated: a reliable estimate found it, which shows an echo however weak the fit;
    // keepSeconds: gather Seconds() (the series and the attenuation's uncertainty rest on it),
    // for a run whose output shows either.
    EchoPathFit(int rate, double delayMs, bool estimated, bool keepSeconds = true);
    ~EchoPathFit();
    EchoPathFit(const EchoPathFit&) = delete;
    EchoPathFit& operator=(const EchoPathFit&) = delete;

    // One 10 ms frame of each recording, in order.
    void Push(std::span<const int16_t> far, std::span<const int16_t> near, const FitFrame& frame);
    // Fits what is left; Figures() is final after it.
    void Finish();
    EchoFigures Figures() const;
    const std::vector<FitSecond>& Seconds() const { return seconds_; }
    // Frames each entry of Seconds() covers: 100, doubled each time the entries merged.
    int FramesPerEntry() const { return framesPerEntry_; }

private:
    void FitSegment();
    int16_t FarAt(int64_t i) const;
    int16_t NearAt(int64_t i) const;
    void Classify(size_t frame, double echoPower, double restPower);

    struct Fft;
    int rate_;
    bool estimated_;
    bool keepSeconds_;
    size_t frameLength_, fitLength_, hop_, segment_;
    int64_t delay_;  // samples
    int64_t delayFrames_;  // whole frames, for the far end's activity
    int64_t segmentDelayFrames_ = 0;  // the same, at the path fitted in the segment
    size_t before_, after_;  // lags kept before and after the bulk delay
    int64_t minLag_;
    std::unique_ptr<Fft> fft_;
    std::vector<int16_t> far_, near_;
    int64_t farBase_ = 0, nearBase_ = 0;  // absolute index of their first sample
    int64_t pushed_ = 0;  // samples of each pushed
    int64_t segmentStart_ = 0;
    std::vector<FitFrame> frames_;  // from frameBase_ on
    std::vector<uint8_t> farActive_;
    int64_t frameBase_ = 0, activeBase_ = 0;
    FarActivityTracker activity_;
    double frameFarPower_ = 0;
    // The unexplained part's floor, and frames still taken as the talker's.
    double floor_ = -1;
    int hangover_ = 0;
    bool finished_ = false;
    // Sums over far-active and far-only frames.
    double activeEcho_ = 0, activeRest_ = 0;
    int activeFrames_ = 0, farOnlyFrames_ = 0;
    double nearSum_ = 0, outSum_ = 0, linearNearSum_ = 0, linearSum_ = 0;
    std::vector<FitSecond> seconds_;
    int framesPerEntry_ = 100;
};
