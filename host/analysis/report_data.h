// What the HTML report draws, gathered frame by frame at a resolution that halves itself as the
// run grows: an hour gives as many columns as a minute, each covering more time (decimated,
// never dropped).
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/canceller.h"
#include "analysis/summary.h"
#include "files/json.h"

constexpr size_t kMaxColumns = 4000;
constexpr size_t kMaxBins = 4000;
constexpr size_t kMaxSnapshots = 600;
constexpr int kHeatRows = 128;

struct Envelope {
    std::vector<int16_t> min, max;
};

class ReportCollector {
public:
    explicit ReportCollector(int rate);

    void AddFrame(std::span<const int16_t> far, std::span<const int16_t> near, std::span<const int16_t> out,
                  const FrameObservation& obs, bool farActive, bool farOnly, std::span<const float> taps);
    // Takes the last snapshot of the taps, so that even a short run has one.
    void Finish(std::span<const float> taps);

    int framesPerColumn = 1;     // 10 ms frames per envelope column
    Envelope far, near, out;
    int framesPerBin = 10;       // starts at 100 ms
    std::vector<StatsBin> bins;
    int framesPerSnapshot = 100; // starts at one snapshot a second
    std::vector<std::array<float, kHeatRows>> heat;  // largest tap magnitude per row of taps
    std::vector<double> heatStart;                   // seconds
    double finalQueueMs = 0;
    double finalFarDelayMs = 0;

private:
    void AddEnvelope(Envelope& e, std::span<const int16_t> samples);
    void Snapshot(std::span<const float> taps, double startSeconds);

    int rate_;
    int64_t frames_ = 0;
    int columnFill_ = 0;
    int snapshotCount_ = 0;    // snapshots merged into the newest entry
    int framesSinceSnapshot_ = 0;
};

// The "report" member of the run's JSON: everything the HTML report draws beyond the summary.
Json ReportJson(const ReportCollector& report);
