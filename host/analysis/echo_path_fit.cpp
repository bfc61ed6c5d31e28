/*
 * Fits the linear path from far end to microphone one segment at a time and uses it to split the
 * microphone's 10 ms frames into fitted echo and rest, from which the attenuation is summed. Push
 * buffers samples and frame powers and runs FitSegment once enough has come past a segment's end;
 * FitSegment hands its frames to Classify, which adds to the sums Figures reads. Finish fits what
 * is left, so it belongs after the last Push and before Figures. Positions count from the start of
 * the call, and each buffer's base moves up as old entries are dropped.
 */
#include "analysis/echo_path_fit.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <new>

#include "analysis/window_correlation.h"

namespace {

constexpr double kPi = 3.141592653589793;
// Frames whose far end is this close to digital silence carry no echo a fit could see.
constexpr double kRegularisation = 1e-6;
// A talker frame's next frame is the talker's too: speech fades slower than it starts.
constexpr int kTalkerHangoverFrames = 1;
// Far-end frames before the delay's whose echo still fills a microphone frame.
constexpr int64_t kTailFrames = 3;

double Db(double ratio) { return 10.0 * std::log10(ratio); }

}  // namespace

// Works at two transform sizes: n for the fit frames, m for convolving a whole segment with the
// path. Each plan is bound to the arrays it was made with, so these must not be replaced, and a
// result has to be used before another plan writes over it.
struct EchoPathFit::Fft {
    size_t n = 0, m = 0;
    double* frame = nullptr;  // n
    fftw_complex* spectrum = nullptr;  // n / 2 + 1
    double* conv = nullptr;  // m
    fftw_complex* convSpectrum = nullptr;  // m / 2 + 1
    fftw_complex* pathSpectrum = nullptr;  // m / 2 + 1
    fftw_plan framePlan = nullptr, pathInverse = nullptr, convForward = nullptr, convInverse = nullptr,
              pathForward = nullptr;
    std::vector<double> window, lagWindow;
    // Every fit frame's far and near spectra, transformed once and read by all three passes.
    std::vector<std::complex<double>> farSpectra, nearSpectra;
    std::vector<std::complex<double>> cross, path;
    // In the second pass this first holds each frame's unexplained energy, then the weight made
    // from it.
    std::vector<double> frameWeight;
    std::vector<double> farPower;

    Fft(size_t fitLength, size_t convLength) : n(fitLength), m(convLength)
    {
        frame = static_cast<double*>(fftw_malloc(sizeof(double) * n));
        spectrum = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (n / 2 + 1)));
        conv = static_cast<double*>(fftw_malloc(sizeof(double) * m));
        convSpectrum = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (m / 2 + 1)));
        pathSpectrum = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (m / 2 + 1)));
        if (frame == nullptr || spectrum == nullptr || conv == nullptr || convSpectrum == nullptr ||
            pathSpectrum == nullptr)
            throw std::bad_alloc();
        // FFTW lets threads execute plans at the same time but not create or destroy them, hence
        // the mutex here and in the destructor.
        std::lock_guard lock(FftwPlanMutex());
        framePlan = fftw_plan_dft_r2c_1d(static_cast<int>(n), frame, spectrum, FFTW_ESTIMATE);
        pathInverse = fftw_plan_dft_c2r_1d(static_cast<int>(n), spectrum, frame, FFTW_ESTIMATE);
        convForward = fftw_plan_dft_r2c_1d(static_cast<int>(m), conv, convSpectrum, FFTW_ESTIMATE);
        pathForward = fftw_plan_dft_r2c_1d(static_cast<int>(m), conv, pathSpectrum, FFTW_ESTIMATE);
        convInverse = fftw_plan_dft_c2r_1d(static_cast<int>(m), convSpectrum, conv, FFTW_ESTIMATE);
        if (framePlan == nullptr || pathInverse == nullptr || convForward == nullptr || pathForward == nullptr ||
            convInverse == nullptr)
            throw std::bad_alloc();
    }
    ~Fft()
    {
        std::lock_guard lock(FftwPlanMutex());
        for (fftw_plan plan : {framePlan, pathInverse, convForward, pathForward, convInverse})
            if (plan != nullptr)
                fftw_destroy_plan(plan);
        fftw_free(frame);
        fftw_free(spectrum);
        fftw_free(conv);
        fftw_free(convSpectrum);
        fftw_free(pathSpectrum);
    }
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;
};

// At 16 kHz a frame is 160 samples, a fit frame 16384 and the hop 4096. Lags are relative to the
// given delay and run from 4096 samples before it to 8191 after. A negative delay counts as 0.
// segment_ is a whole number of frames, which the frame indices in FitSegment rely on.
EchoPathFit::EchoPathFit(int rate, double delayMs, bool estimated, bool keepSeconds)
    : rate_(rate), estimated_(estimated), keepSeconds_(keepSeconds), frameLength_(static_cast<size_t>(rate / 100)),
      // About a second: longer than all but the last 40 dB of a reverberant room's tail.
      fitLength_(NextPowerOfTwo(static_cast<size_t>(rate))), hop_(fitLength_ / 4),
      segment_(static_cast<size_t>(kFitSegmentSeconds * 100) * frameLength_),
      delay_(std::max<int64_t>(0, std::llround(delayMs * rate / 1000.0))),
      delayFrames_(static_cast<int64_t>(std::max(0.0, delayMs) / 10.0)), before_(fitLength_ / 4),
      after_(fitLength_ / 2), minLag_(static_cast<int64_t>(std::ceil(0.002 * rate)))
{
    // Long enough that circular wrap-around falls only on the first before_ + after_ - 1 outputs,
    // which FitSegment does not read.
    const size_t conv = NextPowerOfTwo(segment_ + before_ + after_);
    fft_ = std::make_unique<Fft>(fitLength_, conv);
    Fft& f = *fft_;
    f.window.resize(fitLength_);
    // A Hann window: at a hop of a quarter frame, the four windows over a sample add up to a
    // constant 2, so no stretch inside the segment counts for more than another.
    for (size_t i = 0; i < fitLength_; ++i)
        f.window[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * (static_cast<double>(i) + 0.5) / fitLength_);
    // Lags kept, with raised-cosine ends a sixteenth of the fit frame long.
    const size_t taper = fitLength_ / 16;
    f.lagWindow.assign(before_ + after_, 1.0);
    for (size_t i = 0; i < taper; ++i) {
        const double g = 0.5 - 0.5 * std::cos(kPi * (static_cast<double>(i) + 0.5) / taper);
        f.lagWindow[i] *= g;
        f.lagWindow[before_ + after_ - 1 - i] *= g;
    }
    f.cross.resize(fitLength_ / 2 + 1);
    f.path.resize(fitLength_ / 2 + 1);
    f.farPower.resize(fitLength_ / 2 + 1);
    far_.reserve(segment_ + 2 * fitLength_ + static_cast<size_t>(delay_) + frameLength_);
    near_.reserve(segment_ + 2 * fitLength_ + frameLength_);
}

// Defined here because the unique_ptr can only delete an Fft where that type is complete.
EchoPathFit::~EchoPathFit() = default;

// Takes a position in the call, not in the buffer. Anything outside the buffer reads as silence,
// so fit frames may start before the first sample or run past the last.
int16_t EchoPathFit::FarAt(int64_t i) const
{
    const int64_t at = i - farBase_;
    return at >= 0 && at < static_cast<int64_t>(far_.size()) ? far_[static_cast<size_t>(at)] : 0;
}

int16_t EchoPathFit::NearAt(int64_t i) const
{
    const int64_t at = i - nearBase_;
    return at >= 0 && at < static_cast<int64_t>(near_.size()) ? near_[static_cast<size_t>(at)] : 0;
}

// Each call must bring one 10 ms frame of both signals: frames_ and farActive_ grow by one entry a
// call and are later looked up by sample position divided by frameLength_, while pushed_ counts
// the microphone's samples alone.
void EchoPathFit::Push(std::span<const int16_t> far, std::span<const int16_t> near, const FitFrame& frame)
{
    far_.insert(far_.end(), far.begin(), far.end());
    near_.insert(near_.end(), near.begin(), near.end());
    pushed_ += static_cast<int64_t>(near.size());
    double power = 0.0;
    for (const int16_t s : far)
        power += static_cast<double>(s) * s;
    farActive_.push_back(activity_.Add(far.empty() ? 0.0 : power / static_cast<double>(far.size())) ? 1 : 0);
    frames_.push_back(frame);
    // The fit frames of a segment reach half a fit frame past its end.
    while (pushed_ >= segmentStart_ + static_cast<int64_t>(segment_ + fitLength_ / 2))
        FitSegment();
}

// The remaining segments are fitted with silence where no samples came. Further calls do nothing.
void EchoPathFit::Finish()
{
    if (finished_)
        return;
    finished_ = true;
    while (segmentStart_ < pushed_)
        FitSegment();
}

// Fits the path in the frequency domain, convolves the far end with its impulse response,
// subtracts that from the microphone and classifies the frames, then drops what the next segment
// does not reach.
void EchoPathFit::FitSegment()
{
    Fft& f = *fft_;
    const int64_t a = segmentStart_;
    const int64_t end = std::min<int64_t>(a + static_cast<int64_t>(segment_), pushed_);
    const size_t bins = fitLength_ / 2 + 1;
    // Fit frames from half a frame before the segment to half a frame past it.
    const int64_t half = static_cast<int64_t>(fitLength_ / 2);
    // Frames wholly before the call or after its last sample would hold only zeros and are
    // skipped. At 16 kHz the first segment's starts begin at -8192, a frame whose second half
    // already holds signal.
    std::vector<int64_t> starts;
    for (int64_t p = a - half; p + static_cast<int64_t>(fitLength_) <= a + static_cast<int64_t>(segment_) + half;
         p += static_cast<int64_t>(hop_))
        if (p + static_cast<int64_t>(fitLength_) > 0 && p < pushed_)
            starts.push_back(p);
    // The frames' spectra, once: both passes and the residual between them read the same ones.
    f.farSpectra.resize(starts.size() * bins);
    f.nearSpectra.resize(starts.size() * bins);
    for (size_t j = 0; j < starts.size(); ++j) {
        const int64_t p = starts[j];
        // The far frame is read delay_ samples earlier, so lag 0 means an echo exactly at the
        // given delay. With 120 ms at 16 kHz, the microphone frame at 32000 is paired with the far
        // end from 30080.
        for (size_t i = 0; i < fitLength_; ++i)
            f.frame[i] = f.window[i] * FarAt(p - delay_ + static_cast<int64_t>(i));
        fftw_execute(f.framePlan);
        std::complex<double>* x = &f.farSpectra[j * bins];
        for (size_t k = 0; k < bins; ++k)
            x[k] = {f.spectrum[k][0], f.spectrum[k][1]};
        for (size_t i = 0; i < fitLength_; ++i)
            f.frame[i] = f.window[i] * NearAt(p + static_cast<int64_t>(i));
        fftw_execute(f.framePlan);
        std::complex<double>* y = &f.nearSpectra[j * bins];
        for (size_t k = 0; k < bins; ++k)
            y[k] = {f.spectrum[k][0], f.spectrum[k][1]};
    }
    // Twice: the second time each fit frame counts inversely to what the first fit left
    // unexplained in it, so that frames of double talk weigh little in the path.
    f.frameWeight.assign(starts.size(), 1.0);
    for (int pass = 0; pass < 2; ++pass) {
        std::fill(f.cross.begin(), f.cross.end(), std::complex<double>());
        std::fill(f.farPower.begin(), f.farPower.end(), 0.0);
        for (size_t j = 0; j < starts.size(); ++j) {
            const std::complex<double>* x = &f.farSpectra[j * bins];
            const std::complex<double>* y = &f.nearSpectra[j * bins];
            double rest = 0.0;
            for (size_t k = 0; k < bins; ++k) {
                if (pass == 0) {
                    // Summed over the frames, Y conj(X) divided by |X| squared is each bin's
                    // least-squares path.
                    f.cross[k] += y[k] * std::conj(x[k]);
                    f.farPower[k] += std::norm(x[k]);
                } else {
                    rest += std::norm(y[k] - f.path[k] * x[k]);
                }
            }
            if (pass == 1)
                f.frameWeight[j] = rest;
        }
        double meanPower = 0.0;
        for (size_t k = 0; k < bins; ++k)
            meanPower += f.farPower[k];
        meanPower /= static_cast<double>(bins);
        if (pass == 0) {
            // Adding a millionth of the mean power keeps the division finite in bins where the far
            // end has nothing. A far end silent throughout gives an all-zero path and so no fitted
            // echo.
            for (size_t k = 0; k < bins; ++k)
                f.path[k] = meanPower > 0.0 ? f.cross[k] / (f.farPower[k] + kRegularisation * meanPower)
                                            : std::complex<double>();
            continue;
        }
        // Weights from the frames' unexplained energy, kept within a range so that the quietest
        // frames do not take the whole fit.
        std::vector<double> sorted = f.frameWeight;
        std::sort(sorted.begin(), sorted.end());
        const double typical = sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
        // With the floor at a tenth of the median, no frame outweighs a typical one more than
        // about tenfold: for a median of 100, rests of 2, 100 and 1000 weigh 1/10, 1/100 and
        // 1/1000. The 1e-9 prevents a division by zero when nothing is left unexplained.
        for (double& w : f.frameWeight)
            w = 1.0 / std::max(w, typical * 0.1 + 1e-9);
        std::fill(f.cross.begin(), f.cross.end(), std::complex<double>());
        std::fill(f.farPower.begin(), f.farPower.end(), 0.0);
        for (size_t j = 0; j < starts.size(); ++j) {
            const std::complex<double>* x = &f.farSpectra[j * bins];
            const std::complex<double>* y = &f.nearSpectra[j * bins];
            const double w = f.frameWeight[j];
            for (size_t k = 0; k < bins; ++k) {
                f.cross[k] += w * y[k] * std::conj(x[k]);
                f.farPower[k] += w * std::norm(x[k]);
            }
        }
        meanPower = 0.0;
        for (size_t k = 0; k < bins; ++k)
            meanPower += f.farPower[k];
        meanPower /= static_cast<double>(bins);
        for (size_t k = 0; k < bins; ++k)
            f.path[k] =
                meanPower > 0.0 ? f.cross[k] / (f.farPower[k] + kRegularisation * meanPower) : std::complex<double>();
    }
    // The path per bin, then its impulse response (lag l at index l mod n).
    for (size_t k = 0; k < bins; ++k) {
        f.spectrum[k][0] = f.path[k].real();
        f.spectrum[k][1] = f.path[k].imag();
    }
    fftw_execute(f.pathInverse);
    const size_t taps = before_ + after_;
    std::fill(f.conv, f.conv + f.m, 0.0);
    double peak = 0.0;
    int64_t peakLag = 0;
    for (size_t j = 0; j < taps; ++j) {
        const int64_t lag = static_cast<int64_t>(j) - static_cast<int64_t>(before_);
        // Negative lags sit at the end of the inverse transform: with n = 16384 and before_ =
        // 4096, j = 4095 is lag -1 and is read at 16383, while j = 4096 is lag 0 at index 0.
        const size_t at =
            static_cast<size_t>((lag + static_cast<int64_t>(fitLength_)) % static_cast<int64_t>(fitLength_));
        // Nothing reaches the microphone from the loudspeaker sooner than this; what correlates
        // there is noise both recordings share (hum, one converter's hiss), not echo.
        if (delay_ + lag < minLag_)
            continue;
        // FFTW's inverse is unscaled, hence the division by n; the lag window fades the ends so
        // that the path is not cut off with a step.
        f.conv[j] = f.frame[at] / static_cast<double>(fitLength_) * f.lagWindow[j];
        if (std::abs(f.conv[j]) > peak)
            peak = std::abs(f.conv[j]), peakLag = lag;
    }
    // The far end's activity is taken at the segment's own path, which may have moved.
    segmentDelayFrames_ = std::max<int64_t>(0, (delay_ + peakLag) * 100 / rate_);
    // Must run before conv is refilled with the far end, as both forward transforms read that one
    // array.
    fftw_execute(f.pathForward);
    // The far end from the earliest sample the latest lag reaches, convolved with the path:
    // the fitted echo at a + s is conv[s + taps - 1].
    std::fill(f.conv, f.conv + f.m, 0.0);
    // Tap j stands for lag j - before_. Output s + taps - 1 takes from it the far sample at a + s
    // - delay_ - (j - before_), the one that lag pairs with microphone sample a + s.
    const int64_t first = a - delay_ - static_cast<int64_t>(after_) + 1;
    const size_t length = std::min(f.m, segment_ + taps - 1);
    for (size_t i = 0; i < length; ++i)
        f.conv[i] = FarAt(first + static_cast<int64_t>(i));
    fftw_execute(f.convForward);
    const size_t convBins = f.m / 2 + 1;
    const double scale = 1.0 / static_cast<double>(f.m);
    for (size_t k = 0; k < convBins; ++k) {
        const std::complex<double> x(f.convSpectrum[k][0], f.convSpectrum[k][1]);
        const std::complex<double> h(f.pathSpectrum[k][0], f.pathSpectrum[k][1]);
        const std::complex<double> y = x * h * scale;
        f.convSpectrum[k][0] = y.real();
        f.convSpectrum[k][1] = y.imag();
    }
    fftw_execute(f.convInverse);

    std::vector<double> echoes, rests;
    // Mean powers per frame; a last frame with fewer than frameLength_ samples is left out.
    for (int64_t start = a; start + static_cast<int64_t>(frameLength_) <= end;
         start += static_cast<int64_t>(frameLength_)) {
        double echo = 0.0, rest = 0.0;
        for (size_t i = 0; i < frameLength_; ++i) {
            const int64_t t = start + static_cast<int64_t>(i);
            const double fitted = f.conv[static_cast<size_t>(t - a) + taps - 1];
            // Taken from the microphone as pushed, so the residual holds near speech, noise and
            // any echo the path missed.
            const double residual = NearAt(t) - fitted;
            echo += fitted * fitted;
            rest += residual * residual;
        }
        echoes.push_back(echo / static_cast<double>(frameLength_));
        rests.push_back(rest / static_cast<double>(frameLength_));
    }
    // Time order matters: the floor and the hangover in Classify carry over from frame to frame.
    for (size_t i = 0; i < echoes.size(); ++i)
        Classify(static_cast<size_t>(a / static_cast<int64_t>(frameLength_)) + i, echoes[i], rests[i]);

    // Moves on by a full segment even past the end of the call, which is what ends the loop in
    // Finish.
    segmentStart_ = a + static_cast<int64_t>(segment_);
    // Keep what the next segment reaches back to.
    const int64_t nearKeep = segmentStart_ - half;
    // The next segment's fit frames reach back half plus delay_, its convolution after_ plus
    // delay_; subtracting all three covers both.
    const int64_t farKeep = nearKeep - delay_ - static_cast<int64_t>(after_);
    if (farKeep > farBase_) {
        const size_t drop = std::min(far_.size(), static_cast<size_t>(farKeep - farBase_));
        far_.erase(far_.begin(), far_.begin() + static_cast<std::ptrdiff_t>(drop));
        farBase_ += static_cast<int64_t>(drop);
    }
    if (nearKeep > nearBase_) {
        const size_t drop = std::min(near_.size(), static_cast<size_t>(nearKeep - nearBase_));
        near_.erase(near_.begin(), near_.begin() + static_cast<std::ptrdiff_t>(drop));
        nearBase_ += static_cast<int64_t>(drop);
    }
    const int64_t frameKeep = segmentStart_ / static_cast<int64_t>(frameLength_);
    if (frameKeep > frameBase_) {
        const size_t drop = std::min(frames_.size(), static_cast<size_t>(frameKeep - frameBase_));
        frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(drop));
        frameBase_ += static_cast<int64_t>(drop);
    }
    const int64_t activeKeep = frameKeep - delayFrames_ - static_cast<int64_t>(before_) * 100 / rate_ - kTailFrames;
    if (activeKeep > activeBase_) {
        const size_t drop = std::min(farActive_.size(), static_cast<size_t>(activeKeep - activeBase_));
        farActive_.erase(farActive_.begin(), farActive_.begin() + static_cast<std::ptrdiff_t>(drop));
        activeBase_ += static_cast<int64_t>(drop);
    }
}

// Decides whether a frame can hold echo and whether a near talker is in it, then adds its powers
// to the matching sums. A frame with no stored record changes nothing.
void EchoPathFit::Classify(size_t frameIndex, double echoPower, double restPower)
{
    const int64_t index = static_cast<int64_t>(frameIndex);
    if (index < frameBase_ || index - frameBase_ >= static_cast<int64_t>(frames_.size()))
        return;
    const FitFrame& frame = frames_[static_cast<size_t>(index - frameBase_)];
    bool active = false;
    // The far end counts as active if any of four frames was: with a path 12 frames long,
    // microphone frame 100 looks at far frames 88 down to 85. Indices outside the buffer count as
    // inactive.
    for (int64_t back = 0; back <= kTailFrames; ++back) {
        const int64_t at = index - segmentDelayFrames_ - back - activeBase_;
        active =
            active || (at >= 0 && at < static_cast<int64_t>(farActive_.size()) && farActive_[static_cast<size_t>(at)]);
    }
    // The floor follows drops at once and rises by about 1 dB a second.
    if (floor_ < 0.0 || restPower < floor_)
        floor_ = restPower;
    else
        floor_ *= 1.0023;
    // Both tests must hold: the rest has to stand out from the floor and must not lie too far
    // below the fitted echo, so that the remainder of a loud, well-fitted echo is not taken for
    // speech.
    bool talker = restPower > floor_ * std::pow(10.0, kTalkerOverFloorDb / 10.0) &&
        restPower > echoPower * std::pow(10.0, -kTalkerUnderEchoDb / 10.0);
    if (talker)
        hangover_ = kTalkerHangoverFrames;
    else if (hangover_ > 0)
        --hangover_, talker = true;
    // Comes after the floor and hangover updates, so those also follow the frames left out of the
    // sums.
    if (!active || frame.passThrough)
        return;
    // These sums keep the talker's frames and so weigh the echo against everything else in the
    // microphone; the far-only sums further down do not.
    activeFrames_ += 1;
    activeEcho_ += echoPower;
    activeRest_ += restPower;
    if (talker)
        return;
    farOnlyFrames_ += 1;
    nearSum_ += frame.nearPower;
    outSum_ += frame.outPower;
    linearNearSum_ += frame.linearNearPower;
    linearSum_ += frame.linearPower;
    if (!keepSeconds_)
        return;
    size_t second = frameIndex / static_cast<size_t>(framesPerEntry_);
    // At most kMaxFitEntries: beyond, neighbours merge in pairs and each covers twice as long.
    while (second >= kMaxFitEntries) {
        for (size_t i = 0; i < seconds_.size() / 2; ++i) {
            FitSecond merged = seconds_[2 * i];
            merged.frames += seconds_[2 * i + 1].frames;
            merged.nearEnergy += seconds_[2 * i + 1].nearEnergy;
            merged.outEnergy += seconds_[2 * i + 1].outEnergy;
            seconds_[i] = merged;
        }
        // An odd last entry has no partner and moves as it is: five entries become two merged
        // pairs and that one, so three remain.
        if (seconds_.size() % 2 != 0)
            seconds_[seconds_.size() / 2] = seconds_.back();
        seconds_.resize((seconds_.size() + 1) / 2);
        // Each entry now spans twice the frames, so the frame's index has to be worked out again:
        // 4096 becomes 2048.
        framesPerEntry_ *= 2;
        second = frameIndex / static_cast<size_t>(framesPerEntry_);
    }
    // Stretches without far-only frames leave entries of zero frames, which Figures passes over.
    if (seconds_.size() <= second)
        seconds_.resize(second + 1);
    seconds_[second].frames += 1;
    seconds_[second].nearEnergy += frame.nearPower;
    seconds_[second].outEnergy += frame.outPower;
}

// Fills in only what the sums support: without active frames nothing but activeSeconds is set, and
// without a found echo or far-only frames the attenuation figures are left alone.
EchoFigures EchoPathFit::Figures() const
{
    EchoFigures figures;
    figures.activeSeconds = activeFrames_ * 0.01;
    if (activeFrames_ == 0 || activeRest_ <= 0.0)
        return figures;
    figures.echoOverRestDb = Db(std::max(activeEcho_, 1e-3) / activeRest_);
    // With estimated_ set, the echo counts as found whatever the ratio says.
    figures.echoFound = estimated_ || figures.echoOverRestDb >= kEchoFoundDb;
    if (!figures.echoFound || farOnlyFrames_ == 0 || nearSum_ <= 0.0)
        return figures;
    // A silent output still has the quantisation floor of one sample step.
    auto attenuation = [](double near, double out) { return Db(near / std::max(out, 1e-3)); };
    figures.farOnlySeconds = farOnlyFrames_ * 0.01;
    figures.attenuationDb = attenuation(nearSum_, outSum_);
    if (linearNearSum_ > 0.0) {
        figures.linearDb = attenuation(linearNearSum_, linearSum_);
        // Stages add up in decibels: 30 dB in all with 18 from the linear stage leaves 12.
        figures.suppressionDb = *figures.attenuationDb - *figures.linearDb;
    }
    // Jackknife over the entries (seconds, on a call up to 4096 s long) that hold far-only frames.
    std::vector<double> leaveOut;
    // Each value is the attenuation with one entry left out. An entry holding all the microphone
    // energy is skipped, and without keepSeconds_ there are no entries, so no uncertainty is
    // given.
    for (const FitSecond& s : seconds_)
        if (s.frames > 0 && nearSum_ - s.nearEnergy > 0.0)
            leaveOut.push_back(attenuation(nearSum_ - s.nearEnergy, outSum_ - s.outEnergy));
    if (leaveOut.size() >= 2) {
        double mean = 0.0;
        for (const double v : leaveOut)
            mean += v;
        mean /= static_cast<double>(leaveOut.size());
        double spread = 0.0;
        for (const double v : leaveOut)
            spread += (v - mean) * (v - mean);
        const double n = static_cast<double>(leaveOut.size());
        // Two jackknife standard errors: values of 19.9, 20.0 and 20.1 have a spread of 0.02, and
        // 2 * sqrt(0.02 * 2 / 3) is about 0.23 dB.
        figures.uncertaintyDb = 2.0 * std::sqrt(spread * (n - 1.0) / n);
    }
    return figures;
}
