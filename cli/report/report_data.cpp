/*
 * Condenses a run of 10 ms frames into series of bounded length and writes them as JSON. AddFrame
 * feeds three series: waveform extremes, statistics bins and snapshots of the filter taps. When
 * one reaches its limit, neighbouring entries are merged in pairs and the interval an entry covers
 * doubles, so memory stays bounded however long the run is. Finish must follow the last frame, to
 * store the snapshot still pending, and WriteReportJson comes after that.
 */
#include "report/report_data.h"

#include <algorithm>
#include <cmath>

#include "common/json_writer.h"

namespace {

// Folds neighbours into one entry, keeping the larger or the smaller; an odd last entry is carried
// over alone. With isMax, {3, 9, 4, 1, 7} becomes {9, 4, 7}; without it, {3, 1, 7}.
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

// The second bin must be the later neighbour: the merged bin keeps the start time of the first and
// takes the filter energy of the second. The other fields are raw sums, so ratios worked out after
// merging are weighted correctly.
void MergeBins(StatsBin& into, const StatsBin& from)
{
    into.frames += from.frames;
    into.processedFrames += from.processedFrames;
    into.nearEnergy += from.nearEnergy;
    into.outEnergy += from.outEnergy;
    into.farEnergy += from.farEnergy;
    into.farActiveFrames += from.farActiveFrames;
    into.farOnlyFrames += from.farOnlyFrames;
    into.farOnlyNear += from.farOnlyNear;
    into.farOnlyOut += from.farOnlyOut;
    into.farDelaySum += from.farDelaySum;
    into.queueSum += from.queueSum;
    // A level, not a sum: adding two would invent energy, so the later value stands for the merged
    // interval.
    into.filterEnergy = from.filterEnergy;
    for (int s = 0; s < 4; ++s)
        into.talkStates[s] += from.talkStates[s];
    into.suppressed += from.suppressed;
    into.subBlocks += from.subBlocks;
    into.peakDoubleTalkFrames += from.peakDoubleTalkFrames;
    into.adaptFrames += from.adaptFrames;
}

ReportCollector::ReportCollector(int rate) : rate_(rate) {}

// Starts a column or widens the current one, depending on columnFill_. AddFrame advances that
// counter after the three envelopes have been served, so they open their columns on the same frame
// and stay equally long.
void ReportCollector::AddEnvelope(Envelope& e, std::span<const int16_t> samples)
{
    // An empty frame counts as silence, so its envelope still gets a column and stays in step with
    // the others.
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
    // Each row holds the largest magnitude among this many neighbouring taps. With fewer taps than
    // rows it is 1, and the rows past the last tap stay zero.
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
        // An odd last snapshot is copied as it is, and a merged one keeps the earlier start time.
        for (size_t i = 0; i < heat.size(); i += 2) {
            std::array<float, kHeatRows> merged = heat[i];
            if (i + 1 < heat.size())
                for (int r = 0; r < kHeatRows; ++r)
                    merged[r] = 0.5f * (heat[i][r] + heat[i + 1][r]);
            half.push_back(merged);
            halfStart.push_back(heatStart[i]);
        }
        heat.swap(half);
        heatStart.swap(halfStart);
        // Later snapshots must span as much time as the merged ones now do.
        framesPerSnapshot *= 2;
    }
}

void ReportCollector::AddFrame(std::span<const int16_t> farFrame, std::span<const int16_t> nearFrame,
                               std::span<const int16_t> outFrame, const FrameObservation& obs, bool farActive,
                               bool farOnly, std::span<const float> taps)
{
    // Overwritten on each call, so the last frame's values remain. The fine delay is in samples:
    // 80 at 16000 Hz gives 5 ms.
    finalQueueMs = obs.queueCount * 10.0;
    finalFarDelayMs = obs.farDelay * 1000.0 / rate_;
    AddEnvelope(far, farFrame);
    AddEnvelope(near, nearFrame);
    AddEnvelope(out, outFrame);
    if (++columnFill_ >= framesPerColumn)
        columnFill_ = 0;
    // Folding waits until the current column is complete, because a half-filled one would be
    // paired as if it were whole. Testing one envelope is enough, as the three grow together.
    if (far.min.size() >= kMaxColumns && columnFill_ == 0) {
        for (Envelope* e : {&far, &near, &out}) {
            HalveMinMax(e->min, false);
            HalveMinMax(e->max, true);
        }
        framesPerColumn *= 2;
    }

    if (bins.empty() || bins.back().frames >= framesPerBin) {
        StatsBin bin;
        // frames_ still counts the frames before this one, so a bin opened after 250 frames starts
        // at 2.5 s.
        bin.startSeconds = static_cast<double>(frames_) * 0.01;
        bins.push_back(bin);
    }
    bins.back().Add(obs, farActive, farOnly);
    // The last bin must be full before pairs are merged. If one is left without a partner, it is
    // below the doubled limit and goes on filling.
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
        // The taps are those at the end of the interval, but the time is its start: with 100
        // frames per snapshot, the second is taken at frame 200 and marked 1.0 s.
        Snapshot(taps, static_cast<double>(frames_ - framesSinceSnapshot_) * 0.01);
        framesSinceSnapshot_ = 0;
    }
}

// Stores the last, shorter interval. A run without a full interval, or without frames at all,
// still gets one snapshot, so the heat series is not empty.
void ReportCollector::Finish(std::span<const float> taps)
{
    if (framesSinceSnapshot_ > 0 || heat.empty())
        Snapshot(taps, static_cast<double>(frames_ - framesSinceSnapshot_) * 0.01);
    framesSinceSnapshot_ = 0;
}

void WriteReportJson(JsonWriter& json, const ReportCollector& r)
{
    auto samples = [&](const char* key, const std::vector<int16_t>& values) {
        json.Key(key).BeginArray();
        for (const int16_t v : values)
            json.Value(static_cast<int>(v));
        json.EndArray();
    };
    // Writes one field of the bins as an array of its own, so index i in each of these arrays
    // describes the same bin. The reader puts the bins together again by that index.
    auto column = [&](const char* key, auto get) {
        json.Key(key).BeginArray();
        for (const StatsBin& b : r.bins)
            json.Value(get(b));
        json.EndArray();
    };
    json.Key("report").BeginObject();
    json.Field("framesPerColumn", r.framesPerColumn);
    samples("farMin", r.far.min);
    samples("farMax", r.far.max);
    samples("nearMin", r.near.min);
    samples("nearMax", r.near.max);
    samples("outMin", r.out.min);
    samples("outMax", r.out.max);
    json.Field("framesPerBin", r.framesPerBin);
    json.Key("bins").BeginObject();
    column("t", [](const StatsBin& b) { return b.startSeconds; });
    column("frames", [](const StatsBin& b) { return b.frames; });
    column("processedFrames", [](const StatsBin& b) { return b.processedFrames; });
    column("nearEnergy", [](const StatsBin& b) { return b.nearEnergy; });
    column("outEnergy", [](const StatsBin& b) { return b.outEnergy; });
    column("farEnergy", [](const StatsBin& b) { return b.farEnergy; });
    column("farActiveFrames", [](const StatsBin& b) { return b.farActiveFrames; });
    column("farOnlyFrames", [](const StatsBin& b) { return b.farOnlyFrames; });
    column("farOnlyNear", [](const StatsBin& b) { return b.farOnlyNear; });
    column("farOnlyOut", [](const StatsBin& b) { return b.farOnlyOut; });
    column("farDelaySum", [](const StatsBin& b) { return b.farDelaySum; });
    column("queueSum", [](const StatsBin& b) { return b.queueSum; });
    column("filterEnergy", [](const StatsBin& b) { return static_cast<double>(b.filterEnergy); });
    // Keys count the talk states from 1, while the array counts from 0.
    column("talk1", [](const StatsBin& b) { return b.talkStates[0]; });
    column("talk2", [](const StatsBin& b) { return b.talkStates[1]; });
    column("talk3", [](const StatsBin& b) { return b.talkStates[2]; });
    column("talk4", [](const StatsBin& b) { return b.talkStates[3]; });
    column("suppressed", [](const StatsBin& b) { return b.suppressed; });
    column("subBlocks", [](const StatsBin& b) { return b.subBlocks; });
    column("peakDoubleTalkFrames", [](const StatsBin& b) { return b.peakDoubleTalkFrames; });
    column("adaptFrames", [](const StatsBin& b) { return b.adaptFrames; });
    json.EndObject();
    // Seconds per snapshot after any doubling: 200 frames give 2.0.
    json.Field("heatSeconds", r.framesPerSnapshot * 0.01);
    json.Field("heatRows", kHeatRows);
    json.Key("heatStart").BeginArray();
    for (const double t : r.heatStart)
        json.Value(t);
    json.EndArray();
    json.Key("heat").BeginArray();
    for (const auto& row : r.heat) {
        json.BeginArray();
        for (const float v : row)
            json.Value(static_cast<double>(v));
        json.EndArray();
    }
    json.EndArray();
    json.Field("finalQueueMs", r.finalQueueMs);
    json.Field("finalFarDelayMs", r.finalFarDelayMs);
    json.EndObject();
}
