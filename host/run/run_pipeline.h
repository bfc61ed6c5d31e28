// The tool's engine, which process, batch, demo, the Python package and a benchmark run alike: read
// both recordings, choose the delay, cancel frame by frame, gather what the run did, and put its
// files in place together.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/clock_drift.h"
#include "analysis/delay_estimate.h"
#include "analysis/report_data.h"
#include "analysis/summary.h"
#include "audio/audio_file.h"
#include "driver/canceller.h"
#include "run/run_options.h"

struct RunOutcome {
    RunInfo info;
    std::unique_ptr<RunStats> stats;
    std::vector<float> taps;
    std::unique_ptr<ReportCollector> report;
    // The run's outputs, complete but not yet in place: WriteRunFiles puts them there together.
    std::unique_ptr<OutputFile> audioFile;
    std::unique_ptr<PendingOutput> jsonFile, reportFile;
};

// Called after every frame with what the canceller did and the output samples it wrote.
using FrameHook = std::function<void(const FrameObservation&, std::span<const int16_t> out)>;

// Reads, cancels and writes as `process` does; the summary is left to the caller. With a seat in a
// group, the run's canceller processes its frames together with the group's other runs (on threads
// of their own), and its output is still what `process` writes.
RunOutcome RunPipeline(const ProcessOptions& options, const FrameHook& hook = {}, CancellerSeat* seat = nullptr);
// Writes the --json file and the report of a finished run and puts them in place together with
// the audio: all of them or, when one fails, none.
void WriteRunFiles(const ProcessOptions& options, RunOutcome& outcome,
                   const std::optional<TrueFigures>& truth = std::nullopt);

// The channel to take from an input (0 mixes down); fails naming the file, the channel and the
// count when the input has no such channel. Says in notes what it chose.
int ChannelFor(const AudioReader& reader, const ChannelPick& pick, std::vector<std::string>& notes);
void Note(const std::string& message);

// What -v tells, one line each: an input as read, the delay estimate with the windows it rests on,
// and the clock drift's fit (or why there is none).
std::string DescribeInput(const AudioReader& reader, const std::string& role);
std::string DescribeEstimate(const DelayEstimate& estimate, int rate, size_t samplesRead);
std::string DescribeDrift(const std::optional<ClockDrift>& drift, bool compensated);
