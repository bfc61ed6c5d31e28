/*
 * Builds three series of bounded length from a run (sample envelopes, statistics bins, snapshots
 * of the filter taps) and writes them out as JSON. AddFrame feeds all three and merges neighbours
 * in pairs when a series reaches its limit, doubling the frames each entry covers. Finish records
 * the taps of a last, partly filled span, so it belongs after the final AddFrame and before
 * ReportJson. ReportJson only reads the collector; it writes the current frames per entry beside
 * the series, since merging changes the time scale.
 */
#include "analysis/report_data.h"

#include <algorithm>
#include <cmath>


namespace {

// Pairs keep their extreme value, so no peak is lost: minima -5, -9, 3 become -9, 3. An odd last
// entry carries over alone.
template <typename T>
void HalveMinMax(std::vector<T>& v, bool isMax)
{
    std::vector<T> half;
    half.reserve(v.size() / 2 + 1);
    for (size_t i = 0; i < v.size(); i += 2) {
        T value = v[i];
        if (i + 1 < v.size())
            value = isMax ? std::max(value, v[i + 1]) : std::min(value, v[i + 1]);
        half.push_back(value);
    }
    v.swap(half);
}

}  // namespace

ReportCollector::ReportCollector(int rate) : rate_(rate) {}

// A columnFill_ of zero means no column is open, so the frame starts one; otherwise it widens the
// last. The three envelopes share this counter, which is why AddFrame advances it only after all
// of them are updated.
void ReportCollector::AddEnvelope(Envelope& e, std::span<const int16_t> samples)
{
    // An empty frame counts as silence, so the envelopes stay equally long.
    int16_t lo = 0, hi = 0;
    if (!samples.empty()) {
        const auto [mn, mx] = std::minmax_element(samples.begin(), samples.end());
        lo = *mn;
        hi = *mx;
    }
    if (columnFill_ == 0) {
        e.min.push_back(lo);
        e.max.push_back(hi);
    } else {
        e.min.back() = std::min(e.min.back(), lo);
        e.max.back() = std::max(e.max.back(), hi);
    }
}

void ReportCollector::Snapshot(std::span<const float> taps, double startSeconds)
{
    std::array<float, kHeatRows> row{};
    // With 512 taps each row takes the largest magnitude of 4 neighbours. With fewer than 128 taps
    // each row takes one, and the rows past the end stay zero.
    const size_t per = std::max<size_t>(1, taps.size() / kHeatRows);
    for (size_t r = 0; r < kHeatRows; ++r)
        for (size_t k = r * per; k < (r + 1) * per && k < taps.size(); ++k)
            row[r] = std::max(row[r], std::abs(taps[k]));
    heat.push_back(row);
    heatStart.push_back(startSeconds);
    if (heat.size() >= kMaxSnapshots) {
        // Neighbouring snapshots become one, their magnitudes averaged.
        std::vector<std::array<float, kHeatRows>> half;
        std::vector<double> halfStart;
        for (size_t i = 0; i < heat.size(); i += 2) {
            std::array<float, kHeatRows> merged = heat[i];
            if (i + 1 < heat.size())
                for (int r = 0; r < kHeatRows; ++r)
                    merged[r] = 0.5f * (heat[i][r] + heat[i + 1][r]);
            half.push_back(merged);
            // The merged entry keeps the earlier start, since it covers the time from there on.
            halfStart.push_back(heatStart[i]);
        }
        heat.swap(half);
        heatStart.swap(halfStart);
        framesPerSnapshot *= 2;
    }
}

void ReportCollector::AddFrame(std::span<const int16_t> farFrame, std::span<const int16_t> nearFrame,
                               std::span<const int16_t> outFrame, const FrameObservation& obs, bool farActive,
                               bool farOnly, std::span<const float> taps)
{
    // Overwritten on every frame, so the last frame's values remain. The far delay is in samples:
    // 160 at 16 kHz gives 10 ms.
    finalQueueMs = obs.queueCount * 10.0;
    finalFarDelayMs = obs.farDelay * 1000.0 / rate_;
    AddEnvelope(far, farFrame);
    AddEnvelope(near, nearFrame);
    AddEnvelope(out, outFrame);
    if (++columnFill_ >= framesPerColumn)
        columnFill_ = 0;
    // Merging waits for a complete column, so every merged column covers the same number of
    // frames: 4000 columns of 1 frame become 2000 of 2.
    if (far.min.size() >= kMaxColumns && columnFill_ == 0) {
        for (Envelope* e : {&far, &near, &out}) {
            HalveMinMax(e->min, false);
            HalveMinMax(e->max, true);
        }
        framesPerColumn *= 2;
    }

    if (bins.empty() || bins.back().frames >= framesPerBin) {
        StatsBin bin;
        // frames_ has not yet counted this frame, so it is the frame's index: the eleventh frame
        // opens the second bin at 0.1 s.
        bin.startSeconds = static_cast<double>(frames_) * 0.01;
        bins.push_back(bin);
    }
    bins.back().Add(obs, farActive, farOnly);
    // The newest bin must be full first, or a short one would be merged as if it were whole. At
    // 100 ms a bin the first merge comes after 400 s and leaves 2000 bins of 200 ms.
    if (bins.size() >= kMaxBins && bins.back().frames >= framesPerBin) {
        std::vector<StatsBin> half;
        for (size_t i = 0; i < bins.size(); i += 2) {
            StatsBin merged = bins[i];
            if (i + 1 < bins.size())
                MergeBins(merged, bins[i + 1]);
            half.push_back(merged);
        }
        bins.swap(half);
        framesPerBin *= 2;
    }

    ++frames_;
    if (++framesSinceSnapshot_ >= framesPerSnapshot) {
        // The taps are those at the end of the span, but the time is its start: at frame 100 the
        // first snapshot is stamped 0 s.
        Snapshot(taps, static_cast<double>(frames_ - framesSinceSnapshot_) * 0.01);
        framesSinceSnapshot_ = 0;
    }
}

void ReportCollector::Finish(std::span<const float> taps)
{
    // A run ending exactly on a snapshot boundary adds nothing here; one without frames still gets
    // an entry.
    if (framesSinceSnapshot_ > 0 || heat.empty())
        Snapshot(taps, static_cast<double>(frames_ - framesSinceSnapshot_) * 0.01);
    framesSinceSnapshot_ = 0;
}

Json ReportJson(const ReportCollector& r)
{
    auto samples = [](const std::vector<int16_t>& values) {
        Json array = Json::array();
        for (const int16_t v : values)
            array.push_back(static_cast<int>(v));
        return array;
    };
    // One value per bin in bin order, so the arrays under "bins" line up by index.
    auto column = [&](auto get) {
        Json array = Json::array();
        for (const StatsBin& b : r.bins)
            array.push_back(get(b));
        return array;
    };
    auto figures = [&](auto get) { return column([&](const StatsBin& b) { return JsonNumber(get(b)); }); };
    Json report;
    report["framesPerColumn"] = r.framesPerColumn;
    report["farMin"] = samples(r.far.min);
    report["farMax"] = samples(r.far.max);
    report["nearMin"] = samples(r.near.min);
    report["nearMax"] = samples(r.near.max);
    report["outMin"] = samples(r.out.min);
    report["outMax"] = samples(r.out.max);
    report["framesPerBin"] = r.framesPerBin;
    Json& bins = report["bins"];
    bins["t"] = figures([](const StatsBin& b) { return b.startSeconds; });
    bins["frames"] = column([](const StatsBin& b) { return b.frames; });
    bins["processedFrames"] = column([](const StatsBin& b) { return b.processedFrames; });
    bins["nearEnergy"] = figures([](const StatsBin& b) { return b.nearEnergy; });
    bins["outEnergy"] = figures([](const StatsBin& b) { return b.outEnergy; });
    bins["farEnergy"] = figures([](const StatsBin& b) { return b.farEnergy; });
    bins["farActiveFrames"] = column([](const StatsBin& b) { return b.farActiveFrames; });
    bins["farOnlyFrames"] = column([](const StatsBin& b) { return b.farOnlyFrames; });
    bins["farOnlyNear"] = figures([](const StatsBin& b) { return b.farOnlyNear; });
    bins["farOnlyOut"] = figures([](const StatsBin& b) { return b.farOnlyOut; });
    // Sums, not means: this and queueSum run over all the bin's frames, whereas the talk states,
    // suppressed and subBlocks leave out passed-through frames.
    bins["farDelaySum"] = figures([](const StatsBin& b) { return b.farDelaySum; });
    bins["queueSum"] = figures([](const StatsBin& b) { return b.queueSum; });
    // Merging gives -1 when either bin's sum is negative, so a negative value here is a marker and
    // not a sum to average.
    bins["reportedDelaySum"] = figures([](const StatsBin& b) { return b.reportedDelaySum; });
    bins["filterEnergy"] = figures([](const StatsBin& b) { return static_cast<double>(b.filterEnergy); });
    bins["talk1"] = column([](const StatsBin& b) { return b.talkStates[0]; });
    bins["talk2"] = column([](const StatsBin& b) { return b.talkStates[1]; });
    bins["talk3"] = column([](const StatsBin& b) { return b.talkStates[2]; });
    bins["talk4"] = column([](const StatsBin& b) { return b.talkStates[3]; });
    bins["suppressed"] = column([](const StatsBin& b) { return b.suppressed; });
    bins["subBlocks"] = column([](const StatsBin& b) { return b.subBlocks; });
    bins["peakDoubleTalkFrames"] = column([](const StatsBin& b) { return b.peakDoubleTalkFrames; });
    bins["adaptFrames"] = column([](const StatsBin& b) { return b.adaptFrames; });
    report["heatSeconds"] = JsonNumber(r.framesPerSnapshot * 0.01);
    report["heatRows"] = kHeatRows;
    Json& heatStart = report["heatStart"] = Json::array();
    for (const double t : r.heatStart)
        heatStart.push_back(JsonNumber(t));
    Json& heat = report["heat"] = Json::array();
    for (const auto& row : r.heat) {
        Json values = Json::array();
        for (const float v : row)
            values.push_back(JsonNumber(v));
        heat.push_back(std::move(values));
    }
    report["finalQueueMs"] = JsonNumber(r.finalQueueMs);
    report["finalFarDelayMs"] = JsonNumber(r.finalFarDelayMs);
    return report;
}
