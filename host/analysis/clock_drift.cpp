/*
 * Estimates how fast the lag between a far-end and a near-end recording creeps, as a clock drift
 * in parts per million. Windows spread over the call are cross-correlated, and each clear peak
 * becomes a point of time and lag. The fit then sorts the points into paths of similar lag, draws
 * one slope through them all with a separate offset for each path, and drops outliers. The far
 * end's floor must be gathered before the windows are searched for peaks, because the peak search
 * takes it as input.
 */
#include "analysis/clock_drift.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "analysis/delay_estimate.h"
#include "analysis/far_activity.h"
#include "analysis/window_correlation.h"

namespace {

// A fit needs this many windows, spread over at least this much of the call: a shorter stretch
// leaves the slope to the scatter of a few peaks.
constexpr int kMinDriftWindows = 20;
constexpr double kMinDriftSpanSeconds = 30.0;
// Windows read at most, spread evenly over the call, and those the far end's floor is taken from.
constexpr size_t kMaxDriftWindows = 720;
constexpr size_t kFloorWindows = 64;
// A path needs this many windows to carry its own offset.
constexpr size_t kMinPathWindows = 5;

// Windows whose lags follow one another closely; a jump in lag starts another of these instead of
// bending the slope.
struct Path {
    std::vector<size_t> members;  // indices into the points
    double lastLag = 0;
};

struct Fit {
    double slope = 0;  // samples a second
    // Squared time distances from each path's mean, summed; zero means that no slope could be
    // fitted.
    double sxx = 0;
    // Residual scatter in samples, after the slope and the path offsets have used up their degrees
    // of freedom.
    double sigma = 0;
    size_t used = 0;
};

// Common slope, an offset per path: least squares over the points each path keeps.
Fit FitSlope(std::span<const DelayPoint> points, const std::vector<std::vector<size_t>>& paths)
{
    Fit fit;
    double sxy = 0.0;
    size_t groups = 0;
    for (const std::vector<size_t>& path : paths) {
        if (path.size() < 2)
            continue;
        double t = 0.0, l = 0.0;
        for (const size_t i : path) {
            t += points[i].seconds;
            l += points[i].lagSamples;
        }
        t /= static_cast<double>(path.size());
        l /= static_cast<double>(path.size());
        // Centring on the path's own means removes its offset. Lags 10, 12 at seconds 0, 1 and 50,
        // 52 at seconds 5, 6 give sxx 1 and sxy 2, so slope 2; the jump of 40 has no effect.
        for (const size_t i : path) {
            const double dt = points[i].seconds - t;
            fit.sxx += dt * dt;
            sxy += dt * (points[i].lagSamples - l);
        }
        fit.used += path.size();
        ++groups;
    }
    if (fit.sxx <= 0.0)
        return fit;
    fit.slope = sxy / fit.sxx;
    double residuals = 0.0;
    for (const std::vector<size_t>& path : paths) {
        if (path.size() < 2)
            continue;
        double mean = 0.0;
        for (const size_t i : path)
            mean += points[i].lagSamples - fit.slope * points[i].seconds;
        mean /= static_cast<double>(path.size());
        for (const size_t i : path) {
            const double r = points[i].lagSamples - fit.slope * points[i].seconds - mean;
            residuals += r * r;
        }
    }
    // Each path's mean and the shared slope cost one degree each: 22 windows in 2 paths leave 19.
    const double freedom = static_cast<double>(fit.used) - static_cast<double>(groups) - 1.0;
    fit.sigma = freedom > 0.0 ? std::sqrt(residuals / freedom) : 0.0;
    return fit;
}

// Takes the values by copy because nth_element reorders them. An even count yields the upper
// middle value, so 1, 2, 3, 4 gives 3.
double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace

// Expects points in time order, since paths are grown by following the latest lag. A refusal sets
// a reason and returns before measured becomes true; the later refusals still leave ppm, error and
// start delay filled in.
ClockDrift FitClockDrift(std::span<const DelayPoint> points, int rate)
{
    ClockDrift drift;
    // Windows a path's width of the path's latest window apart belong to it: the creep between
    // two windows is far smaller, a path change far larger.
    const double width = kPathWidthMs * rate / 1000.0;
    std::vector<Path> paths;
    for (size_t i = 0; i < points.size(); ++i) {
        Path* best = nullptr;
        for (Path& path : paths)
            if (std::abs(points[i].lagSamples - path.lastLag) <= width &&
                (best == nullptr ||
                 std::abs(points[i].lagSamples - path.lastLag) < std::abs(points[i].lagSamples - best->lastLag)))
                best = &path;
        // The new entry may move the vector's storage, so best is taken again from the back.
        if (best == nullptr) {
            paths.push_back({{}, points[i].lagSamples});
            best = &paths.back();
        }
        best->members.push_back(i);
        // Following the newest lag lets a path creep by more than the width over a long call.
        best->lastLag = points[i].lagSamples;
    }
    std::vector<std::vector<size_t>> kept;
    for (const Path& path : paths)
        if (path.members.size() >= kMinPathWindows)
            kept.push_back(path.members);

    // Peaks that land on a reflection rather than the direct sound are dropped: three passes,
    // each keeping what lies within four robust deviations of the last fit.
    Fit fit = FitSlope(points, kept);
    for (int pass = 0; pass < 3 && fit.sxx > 0.0; ++pass) {
        std::vector<double> offsets(kept.size(), 0.0);
        std::vector<double> deviations;
        for (size_t p = 0; p < kept.size(); ++p) {
            std::vector<double> r;
            for (const size_t i : kept[p])
                r.push_back(points[i].lagSamples - fit.slope * points[i].seconds);
            // A median offset, unlike a mean, is hardly moved by the outliers this pass is meant
            // to drop.
            offsets[p] = Median(r);
            for (const double v : r)
                deviations.push_back(std::abs(v - offsets[p]));
        }
        // The factor 1.4826 turns a median absolute deviation into a standard deviation for normal
        // scatter: a median of 0.1 samples gives a bound of about 0.59. The 0.05 minimum keeps
        // near-perfect fits from rejecting windows over tiny differences.
        const double bound = std::max(4.0 * 1.4826 * Median(deviations), 0.05);
        std::vector<std::vector<size_t>> next;
        for (size_t p = 0; p < kept.size(); ++p) {
            std::vector<size_t> members;
            for (const size_t i : kept[p])
                if (std::abs(points[i].lagSamples - fit.slope * points[i].seconds - offsets[p]) <= bound)
                    members.push_back(i);
            // A path trimmed below the minimum goes entirely, and later passes work only on the
            // survivors.
            if (members.size() >= kMinPathWindows)
                next.push_back(std::move(members));
        }
        kept.swap(next);
        fit = FitSlope(points, kept);
    }

    double first = 0.0, last = 0.0;
    bool any = false;
    for (const std::vector<size_t>& path : kept)
        for (const size_t i : path) {
            first = any ? std::min(first, points[i].seconds) : points[i].seconds;
            last = any ? std::max(last, points[i].seconds) : points[i].seconds;
            any = true;
        }
    drift.windows = static_cast<int>(fit.used);
    drift.paths = static_cast<int>(kept.size());
    drift.spanSeconds = last - first;
    // A positive sxx also guarantees at least one kept path, which the start delay below relies
    // on.
    if (fit.used < static_cast<size_t>(kMinDriftWindows) || fit.sxx <= 0.0) {
        drift.reason = "too few windows show the echo";
        return drift;
    }
    // Samples gained per second over samples per second: a slope of 0.8 at 16000 Hz is 50 ppm.
    drift.ppm = fit.slope / rate * 1e6;
    // Sigma over the root of sxx is the slope's standard error, so a longer spread of windows
    // tightens it.
    drift.errorPpm = fit.sigma / std::sqrt(fit.sxx) / rate * 1e6;
    // The first path's offset at the call's start.
    size_t earliest = 0;
    // Trimming can remove a path's early windows, so the first kept path need not start first.
    for (size_t p = 1; p < kept.size(); ++p)
        if (points[kept[p].front()].seconds < points[kept[earliest].front()].seconds)
            earliest = p;
    double offset = 0.0;
    for (const size_t i : kept[earliest])
        offset += points[i].lagSamples - fit.slope * points[i].seconds;
    drift.startDelayMs = offset / static_cast<double>(kept[earliest].size()) * 1000.0 / rate;
    if (drift.spanSeconds < kMinDriftSpanSeconds) {
        drift.reason = "the echo shows over too short a stretch of the call";
        return drift;
    }
    if (drift.errorPpm > kMaxDriftErrorPpm) {
        drift.reason = "the windows' delays scatter too widely";
        return drift;
    }
    drift.measured = true;
    return drift;
}

// The optional outputs are independent of success: points receives the accepted windows even when
// no drift is measured.
ClockDrift MeasureClockDrift(std::span<const int16_t> far, std::span<const int16_t> near, int rate,
                             std::vector<DelayPoint>* points, DelayEstimator* estimator)
{
    const size_t frameLength = static_cast<size_t>(rate / 100);
    const std::vector<bool> active = FarActivity(far, frameLength);
    const size_t maxLag = static_cast<size_t>(std::lround(rate * static_cast<double>(kAecMaxDelayMs) / 1000.0));
    const size_t block = NextPowerOfTwo(static_cast<size_t>(rate));
    const size_t hop = block / 2;
    const size_t length = std::min(far.size(), near.size());

    // Windows whose far end, up to the longest delay before the block, carries a quarter second.
    auto activeSeconds = [&](size_t start) {
        // Starts within the longest delay are clamped to frame 0, which also avoids unsigned
        // wraparound.
        const size_t first = start > maxLag ? (start - maxLag) / frameLength : 0;
        const size_t last = std::min(active.size(), (start + block) / frameLength);
        return static_cast<double>(std::count(active.begin() + static_cast<std::ptrdiff_t>(first),
                                              active.begin() + static_cast<std::ptrdiff_t>(std::max(first, last)),
                                              true)) *
               0.01;
    };
    std::vector<size_t> starts;
    for (size_t start = 0; start + block <= length; start += hop)
        if (activeSeconds(start) >= 0.25)
            starts.push_back(start);
    if (starts.size() > kMaxDriftWindows) {
        std::vector<size_t> spread(kMaxDriftWindows);
        // With 1440 starts this takes every second one; the index stays below the size and never
        // repeats.
        for (size_t i = 0; i < spread.size(); ++i)
            spread[i] = starts[i * starts.size() / spread.size()];
        starts.swap(spread);
    }
    std::vector<DelayPoint> found;
    if (!starts.empty()) {
        CrossSpectrum spectrum(rate, block, maxLag);
        const size_t bins = spectrum.Bins();
        const size_t margin = spectrum.Margin();
        auto transformFar = [&](size_t start) {
            const size_t reach = maxLag + margin;
            const size_t begin = start > reach ? start - reach : 0;
            const size_t end = std::min(start + block + margin, far.size());
            // The last argument is how many samples the wanted stretch reaches back before the
            // recording: with a reach of 1000 and a start of 300 it is 700, and from 1000 on it is
            // 0.
            spectrum.TransformFar(far.subspan(begin, end > begin ? end - begin : 0), begin + reach - start);
        };
        std::vector<std::complex<double>> cross(bins);
        // The -1 marks a bin without a floor yet, as a power cannot be negative.
        std::vector<double> farPower(bins), farFloor(bins, -1.0);
        // The far end's floor per bin: the least of some windows spread over the call.
        std::vector<size_t> full;
        // Earlier windows lack part of the far end before them, so they serve for the floor only
        // when there are no others.
        for (const size_t start : starts)
            if (start >= maxLag)
                full.push_back(start);
        if (full.empty())
            full = starts;
        const size_t floorWindows = std::min(full.size(), kFloorWindows);
        for (size_t w = 0; w < floorWindows; ++w) {
            transformFar(full[w * full.size() / floorWindows]);
            spectrum.FarPower(farPower);
            for (size_t k = 0; k < bins; ++k)
                farFloor[k] = farFloor[k] < 0.0 ? farPower[k] : std::min(farFloor[k], farPower[k]);
        }
        for (const size_t start : starts) {
            transformFar(start);
            spectrum.TransformNear(near.subspan(start, block));
            spectrum.SetTo(cross, farPower);
            const WindowPeak peak = spectrum.Peak(cross, farPower, farFloor);
            // The estimator receives every window read, including those whose peak is rejected
            // just below.
            if (estimator != nullptr)
                estimator->Take(start, spectrum, cross, farPower);
            // The point is timed at the block's middle: start 16384 with a block of 16384 at 16000
            // Hz gives 1.536 seconds.
            if (peak.salience >= kMinSalience && peak.rival < kMaxRival)
                found.push_back({(static_cast<double>(start) + 0.5 * static_cast<double>(block)) / rate, peak.lagSamples});
        }
    }
    ClockDrift drift = FitClockDrift(found, rate);
    // Moved only after the fit, which reads the same storage through a span.
    if (points != nullptr)
        *points = std::move(found);
    return drift;
}
