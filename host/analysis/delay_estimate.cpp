#include "analysis/delay_estimate.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "analysis/window_correlation.h"
#include "analysis/far_activity.h"

namespace {

struct Window {
    size_t start = 0;  // first sample of the microphone block
    WindowPeak peak;
};

// Share of active 10 ms far-end frames over [begin, end) samples (clipped to the recording).
double ActiveShare(const std::vector<bool>& active, size_t frameLength, std::ptrdiff_t begin, std::ptrdiff_t end)
{
    const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, begin) / static_cast<std::ptrdiff_t>(frameLength);
    const std::ptrdiff_t last = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(active.size()),
                                                         (end + static_cast<std::ptrdiff_t>(frameLength) - 1) /
                                                             static_cast<std::ptrdiff_t>(frameLength));
    if (end <= begin || last <= first)
        return 0.0;
    const std::ptrdiff_t span = (end - begin + static_cast<std::ptrdiff_t>(frameLength) - 1) /
                                static_cast<std::ptrdiff_t>(frameLength);
    const auto count = std::count(active.begin() + first, active.begin() + last, true);
    return static_cast<double>(count) / static_cast<double>(std::max<std::ptrdiff_t>(span, 1));
}

}  // namespace

DelayEstimator::DelayEstimator(std::span<const int16_t> far, std::span<const int16_t> near, int rate, double maxDelayMs)
    : far_(far), near_(near), rate_(rate), frameLength_(static_cast<size_t>(rate / 100)),
      maxLag_(static_cast<size_t>(std::lround(rate * maxDelayMs / 1000.0))),
      block_(NextPowerOfTwo(static_cast<size_t>(rate))),  // about a second
      length_(std::min(far.size(), near.size()))
{
    active_ = FarActivity(far, frameLength_);
    estimate_.activeSeconds = static_cast<double>(std::count(active_.begin(), active_.end(), true)) * 0.01;
    if (estimate_.activeSeconds < 0.5) {
        estimate_.reason = "the far end is nearly silent";
        return;
    }

    const size_t hop = block_ / 2;
    const std::ptrdiff_t lagSpan = static_cast<std::ptrdiff_t>(maxLag_);
    // Windows whose far end (up to the longest delay before the block) carries a quarter second.
    for (size_t start = 0; start + hop <= length_; start += hop) {
        const auto begin = static_cast<std::ptrdiff_t>(start) - lagSpan;
        const auto end = static_cast<std::ptrdiff_t>(std::min(start + block_, length_));
        const double share = ActiveShare(active_, frameLength_, begin, end);
        if (share * static_cast<double>(end - begin) >= 0.25 * rate)
            starts_.push_back(start);
    }
    if (starts_.empty()) {
        estimate_.reason = "the far end is never active for long";
        return;
    }
    if (starts_.size() > static_cast<size_t>(kMaxWindows)) {
        std::vector<size_t> spread(kMaxWindows);
        for (size_t i = 0; i < spread.size(); ++i)
            spread[i] = starts_[i * starts_.size() / spread.size()];
        starts_.swap(spread);
    }
    peaks_.resize(starts_.size());

    spectrum_ = std::make_unique<CrossSpectrum>(rate, block_, maxLag_);
    const size_t bins = spectrum_->Bins();
    // First pass: the far end's floor in every bin, the least any window holds (of those whose
    // range lies inside the recording, when there are any).
    farPower_.resize(bins);
    farFloor_.assign(bins, -1.0);
    const bool anyFull = std::any_of(starts_.begin(), starts_.end(), [&](size_t s) { return s >= maxLag_; });
    for (const size_t start : starts_) {
        if (anyFull && start < maxLag_)
            continue;
        TransformFar(start);
        spectrum_->FarPower(farPower_);
        for (size_t k = 0; k < bins; ++k)
            farFloor_[k] = farFloor_[k] < 0.0 ? farPower_[k] : std::min(farFloor_[k], farPower_[k]);
    }
}

DelayEstimator::~DelayEstimator() = default;

// The far end from maxLag before the block to its end, as much of it as the recording has.
void DelayEstimator::TransformFar(size_t start)
{
    const size_t reach = maxLag_ + spectrum_->Margin();
    const size_t begin = start > reach ? start - reach : 0;
    const size_t end = std::min(start + block_ + spectrum_->Margin(), far_.size());
    spectrum_->TransformFar(far_.subspan(begin, end > begin ? end - begin : 0), begin + reach - start);
}

void DelayEstimator::Take(size_t start, CrossSpectrum& spectrum, std::span<const std::complex<double>> cross,
                          std::span<const double> farPower)
{
    if (!spectrum_ || spectrum.BlockLength() != block_ || spectrum.MaxLag() != maxLag_ ||
        spectrum.Margin() != spectrum_->Margin())
        return;
    // Only a window whose far range and block lie whole inside these recordings: the other
    // pass read them from the same samples then.
    if (start + block_ + spectrum_->Margin() > far_.size() || start + block_ > near_.size())
        return;
    const auto at = std::lower_bound(starts_.begin(), starts_.end(), start);
    if (at == starts_.end() || *at != start)
        return;
    peaks_[static_cast<size_t>(at - starts_.begin())] = spectrum.PeakAgain(cross, farPower, farFloor_);
}

DelayEstimate DelayEstimator::Finish()
{
    DelayEstimate estimate = estimate_;
    if (!spectrum_)
        return estimate;
    const size_t bins = spectrum_->Bins();
    std::vector<std::complex<double>> cross(bins);
    std::vector<Window> windows;
    windows.reserve(starts_.size());
    for (size_t i = 0; i < starts_.size(); ++i) {
        const size_t start = starts_[i];
        if (!peaks_[i]) {
            TransformFar(start);
            spectrum_->TransformNear(near_.subspan(start, std::min(block_, near_.size() - start)));
            spectrum_->SetTo(cross, farPower_);
            peaks_[i] = spectrum_->Peak(cross, farPower_, farFloor_);
        }
        windows.push_back({start, *peaks_[i]});
    }
    const int rate = rate_;
    const size_t block = block_, length = length_, frameLength = frameLength_;
    const std::vector<bool>& active = active_;

    // Votes: the lags of the salient peaks; the path is the span of kPathWidthMs either side
    // that holds the most of them.
    std::vector<double> votes;
    auto votes_ = [](const WindowPeak& p) { return p.salience >= kMinSalience && p.rival < kMaxRival; };
    for (const Window& w : windows)
        if (votes_(w.peak))
            votes.push_back(w.peak.lagSamples);
    if (votes.empty()) {
        estimate.reason = "no window shows the echo clearly at one delay";
        return estimate;
    }
    std::sort(votes.begin(), votes.end());
    const double width = 2.0 * kPathWidthMs * rate / 1000.0;
    size_t bestFirst = 0, bestCount = 0;
    for (size_t first = 0, last = 0; first < votes.size(); ++first) {
        last = std::max(last, first);
        while (last < votes.size() && votes[last] <= votes[first] + width)
            ++last;
        if (last - first > bestCount) {
            bestCount = last - first;
            bestFirst = first;
        }
    }
    const double lag = votes[bestFirst + bestCount / 2];
    estimate.found = true;
    estimate.delayMs = lag * 1000.0 / rate;

    // Confidence: of the windows in which the far end was active at that delay, the share whose
    // peak lies on the path.
    const double tolerance = kPathWidthMs * rate / 1000.0;
    const auto lagSamples = static_cast<std::ptrdiff_t>(std::lround(lag));
    for (const Window& w : windows) {
        const auto begin = static_cast<std::ptrdiff_t>(w.start) - lagSamples;
        const auto end = begin + static_cast<std::ptrdiff_t>(std::min(block, length - w.start));
        if (ActiveShare(active, frameLength, begin, end) < 0.5)
            continue;
        ++estimate.windows;
        if (votes_(w.peak) && std::abs(w.peak.lagSamples - lag) <= tolerance)
            ++estimate.agreeing;
    }
    if (estimate.windows == 0) {
        estimate.reason = "the far end is never active for long";
        return estimate;
    }
    estimate.confidence = static_cast<double>(estimate.agreeing) / estimate.windows;
    estimate.reliable = estimate.confidence >= kMinConfidence && estimate.agreeing >= kMinAgreeing;
    if (!estimate.reliable)
        estimate.reason = estimate.agreeing < kMinAgreeing ? "too few windows show the echo"
                                                            : "the windows disagree on the delay";
    return estimate;
}

DelayEstimate EstimateDelay(std::span<const int16_t> far, std::span<const int16_t> near, int rate, double maxDelayMs)
{
    return DelayEstimator(far, near, rate, maxDelayMs).Finish();
}
