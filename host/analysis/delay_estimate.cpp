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

DelayEstimate EstimateDelay(std::span<const int16_t> far, std::span<const int16_t> near, int rate, double maxDelayMs)
{
    DelayEstimate estimate;
    const size_t frameLength = static_cast<size_t>(rate / 100);
    const std::vector<bool> active = FarActivity(far, frameLength);
    estimate.activeSeconds = static_cast<double>(std::count(active.begin(), active.end(), true)) * 0.01;
    if (estimate.activeSeconds < 0.5) {
        estimate.reason = "the far end is nearly silent";
        return estimate;
    }

    const size_t maxLag = static_cast<size_t>(std::lround(rate * maxDelayMs / 1000.0));
    const size_t block = NextPowerOfTwo(static_cast<size_t>(rate));  // about a second
    const size_t hop = block / 2;
    const std::ptrdiff_t lagSpan = static_cast<std::ptrdiff_t>(maxLag);
    const size_t length = std::min(far.size(), near.size());

    // Windows whose far end (up to the longest delay before the block) carries a quarter second.
    std::vector<size_t> starts;
    for (size_t start = 0; start + hop <= length; start += hop) {
        const auto begin = static_cast<std::ptrdiff_t>(start) - lagSpan;
        const auto end = static_cast<std::ptrdiff_t>(std::min(start + block, length));
        const double share = ActiveShare(active, frameLength, begin, end);
        if (share * static_cast<double>(end - begin) >= 0.25 * rate)
            starts.push_back(start);
    }
    if (starts.empty()) {
        estimate.reason = "the far end is never active for long";
        return estimate;
    }
    if (starts.size() > static_cast<size_t>(kMaxWindows)) {
        std::vector<size_t> spread(kMaxWindows);
        for (size_t i = 0; i < spread.size(); ++i)
            spread[i] = starts[i * starts.size() / spread.size()];
        starts.swap(spread);
    }

    CrossSpectrum spectrum(rate, block, maxLag);
    const size_t bins = spectrum.Bins();
    // The far end from maxLag before the block to its end, as much of it as the recording has.
    const size_t margin = spectrum.Margin();
    auto transformFar = [&](size_t start) {
        const size_t reach = maxLag + margin;
        const size_t begin = start > reach ? start - reach : 0;
        const size_t end = std::min(start + block + margin, far.size());
        spectrum.TransformFar(far.subspan(begin, end > begin ? end - begin : 0), begin + reach - start);
    };
    auto nearBlock = [&](size_t start) { return near.subspan(start, std::min(block, near.size() - start)); };

    // First pass: the far end's floor in every bin, the least any window holds (of those whose
    // range lies inside the recording, when there are any).
    std::vector<std::complex<double>> cross(bins);
    std::vector<double> farPower(bins), farFloor(bins, -1.0);
    const bool anyFull = std::any_of(starts.begin(), starts.end(), [&](size_t s) { return s >= maxLag; });
    for (const size_t start : starts) {
        if (anyFull && start < maxLag)
            continue;
        transformFar(start);
        spectrum.FarPower(farPower);
        for (size_t k = 0; k < bins; ++k)
            farFloor[k] = farFloor[k] < 0.0 ? farPower[k] : std::min(farFloor[k], farPower[k]);
    }

    std::vector<Window> windows;
    windows.reserve(starts.size());
    for (const size_t start : starts) {
        transformFar(start);
        spectrum.TransformNear(nearBlock(start));
        spectrum.SetTo(cross, farPower);
        windows.push_back({start, spectrum.Peak(cross, farPower, farFloor)});
    }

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
