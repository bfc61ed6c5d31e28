// What a run did: totals for the closing summary and a time series for --json, both gathered
// frame by frame from the canceller's observations.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/canceller.h"
#include "analysis/clock_drift.h"
#include "analysis/delay_estimate.h"
#include "analysis/diagnostics.h"
#include "analysis/echo_path_fit.h"
#include "analysis/far_activity.h"
#include "driver/canceller.h"

// Aggregate of consecutive frames.
struct StatsBin {
    double startSeconds = 0;
    int frames = 0;
    int processedFrames = 0;  // not start-up pass-through
    double nearEnergy = 0;    // sums of per-frame mean squares
    double outEnergy = 0;
    double farEnergy = 0;
    int farActiveFrames = 0;
    int farOnlyFrames = 0;
    double farOnlyNear = 0;
    double farOnlyOut = 0;
    double farDelaySum = 0;  // samples
    double queueSum = 0;     // frames
    double reportedDelaySum = 0;  // ms; negative when the run did not keep it
    float filterEnergy = 0;  // at the bin's last frame
    std::array<int, 4> talkStates{};
    int suppressed = 0;
    int subBlocks = 0;
    int peakDoubleTalkFrames = 0;
    int adaptFrames = 0;

    void Add(const FrameObservation& obs, bool farActive, bool farOnly);
};

// Adds a later bin's frames to a bin (the filter energy is the later bin's last).
void MergeBins(StatsBin& into, const StatsBin& from);

// The most entries the per-second series keeps: one per second up to 4096 s; beyond, neighbours
// are merged in pairs and each entry covers twice as long (a 24 h run: 2700 entries of 32 s).
constexpr size_t kMaxSeriesEntries = 4096;

// Level in dB relative to full scale of a mean square of 16-bit samples.
double LevelDb(double meanSquare);
// Near-end over output power in dB; nullopt without energy to compare.
std::optional<double> AttenuationDb(double nearEnergy, double outEnergy);

class RunStats {
public:
    // keepSeries: gather the per-second series (for --json and --report); without it the run
    // keeps its totals only and its memory does not grow with its length.
    RunStats(int rate, int delayMs, int framesPerBin, bool keepSeries = true);
    void Add(const FrameObservation& obs);
    // The delay at which later far-end frames are taken to reach the microphone.
    void SetDelay(int delayMs) { delayFrames_ = delayMs / 10; }

    const StatsBin& Totals() const { return totals_; }
    const std::vector<StatsBin>& Bins() const { return bins_; }
    // Frames in each entry of Bins() (but the last, which may hold fewer).
    int FramesPerBin() const { return framesPerBin_; }
    int Rate() const { return rate_; }
    double Seconds() const { return totals_.frames * 0.01; }
    // Whether the far-end frames whose echo reaches the microphone in the latest frame were active.
    bool LastFarActive() const { return lastFarActive_; }
    bool LastFarOnly() const { return lastFarOnly_; }
    // The most attenuation the far-only frames could show over the microphone's background.
    std::optional<double> AttenuationCeilingDb() const;

private:
    bool NearTalkerLikely(const FrameObservation& obs, double alignedFarPower);
    void TrackBackground(double nearPower);

    int rate_;
    int framesPerBin_;
    bool keepSeries_;
    int delayFrames_;
    std::deque<double> farPowers_;  // newest last
    std::deque<bool> farActive_;    // the far-end frames' activity, newest last
    FarActivityTracker farActivity_;
    std::optional<double> echoLossDb_;  // lower envelope of near over aligned far power
    std::optional<double> typicalAttenuationDb_;  // median of the far-only frames' attenuation
    int talkerHangover_ = 0;         // frames still counted as the local talker's
    double background_ = -1;         // the microphone's floor, mean square
    double farOnlyBackground_ = 0;   // its sum over the far-only frames
    bool lastFarActive_ = false;
    bool lastFarOnly_ = false;
    StatsBin totals_;
    std::vector<StatsBin> bins_;
};

struct RunInfo {
    std::string farPath, nearPath, outPath;
    int inputRate = 0;     // the near end's, which sets the processing rate
    int farInputRate = 0;
    int processingRate = 0;
    int outputRate = 0;
    int delayMs = 0;
    bool delayAutomatic = false;
    bool delayTracked = false;
    std::optional<DelayEstimate> estimate;
    struct DelayChange {
        double seconds = 0;
        double trackedMs = 0;  // the path the tracker took
        int usedMs = 0;        // the delay reported from then on
    };
    std::vector<DelayChange> delayChanges;  // with --delay track, every path taken
    std::optional<ClockDrift> drift;        // measured unless --drift off
    bool driftCompensated = false;          // the far end was resampled onto the microphone's clock
    std::vector<DelayPoint> driftPoints;    // the windows' delays the drift was fitted on
    double wallSeconds = 0;
    std::string version;
    std::vector<std::string> notes;  // padding, mix-down and the like, as told on stderr
    // The figures from the fitted echo path (the summary's attenuation), and per second the
    // far-only frames they rest on.
    std::optional<EchoFigures> echo;
    std::vector<FitSecond> echoSeconds;
    int echoFramesPerEntry = 100;
    std::vector<Diagnostic> diagnostics;  // mistakes in the call's handing over, as told on stderr
};

struct TrueFigures {  // only the demo knows these
    double delayMs = 0;  // true bulk delay
    std::optional<double> attenuationDb;  // the run's figure over the truly far-only frames
    double farOnlySeconds = 0;
};

// The run's echo attenuation and the far-only seconds it rests on: the fitted echo's figures
// when the run has them (null without an echo), else the energy-threshold ones.
std::optional<double> SummaryAttenuation(const RunInfo& info, const RunStats& stats);
double SummaryFarOnlySeconds(const RunInfo& info, const RunStats& stats);

void PrintSummary(std::ostream& out, const RunInfo& info, const RunStats& stats, std::span<const float> taps,
                  const std::optional<TrueFigures>& truth = std::nullopt);
class ReportCollector;
void WriteJson(std::ostream& out, const RunInfo& info, const RunStats& stats, std::span<const float> taps,
               const std::optional<TrueFigures>& truth = std::nullopt, const ReportCollector* report = nullptr);
