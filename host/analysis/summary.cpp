#include "analysis/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "files/json.h"
#include "files/message_text.h"
#include "analysis/report_data.h"

namespace {

constexpr double kFullScale = 32768.0 * 32768.0;
// Echo tails reach the microphone over a few frames after the bulk delay.
constexpr int kTailFrames = 3;
// The local talker: the microphone this far above what the echo path usually returns ...
constexpr double kNearTalkerMarginDb = 6.0;
// ... or a frame's attenuation this far below the far-only frames' median: the output keeps
// energy that the far end cannot explain (a canceller that merely stumbles at a word's onset
// stays well above it).
constexpr double kKeptEnergyMarginDb = 20.0;
// The background's ceiling is told beside the attenuation when it is this close to it.
constexpr double kCeilingShownWithinDb = 3.0;
// Frames after a talker frame still counted as the talker's: a syllable's tail.
constexpr int kTalkerHangoverFrames = 3;

std::string Percent(int part, int whole)
{
    return whole > 0 ? Fixed(100.0 * part / whole, 0) + "%" : "-";
}

double Share(int part, int whole) { return whole > 0 ? static_cast<double>(part) / whole : 0.0; }

std::string DelayLine(const RunInfo& info)
{
    std::string line = std::to_string(info.delayMs) + " ms";
    if (!info.delayAutomatic) {
        line += " (given";
        if (info.estimate && info.estimate->reliable)
            line += "; estimated " + Fixed(info.estimate->delayMs, 1) + " ms, confidence " +
                Fixed(info.estimate->confidence, 2);
        line += ")";
    } else if (info.estimate) {
        const DelayEstimate& e = *info.estimate;
        if (e.reliable) {
            line += " (estimated " + Fixed(e.delayMs, 1) + " ms, confidence " + Fixed(e.confidence, 2) + ": " +
                    std::to_string(e.agreeing) + " of " + std::to_string(e.windows) + " windows agree)";
        } else {
            line += " (the default; estimate ";
            line += e.found ? Fixed(e.delayMs, 1) + " ms, confidence " + Fixed(e.confidence, 2) + ", unreliable: "
                            : std::string("unreliable: ");
            line += e.reason + ")";
        }
    } else {
        line += " (given)";
    }
    if (info.delayTracked) {
        line += info.delayChanges.empty() ? "; tracked, no path found" : "; tracked, then";
        for (const RunInfo::DelayChange& c : info.delayChanges)
            line += " " + std::to_string(c.usedMs) + " ms from " + Fixed(c.seconds, 1) + " s,";
        if (!info.delayChanges.empty())
            line.pop_back();
    }
    return line;
}

}  // namespace

std::optional<double> SummaryAttenuation(const RunInfo& info, const RunStats& stats)
{
    if (info.echo)
        return info.echo->attenuationDb;
    const StatsBin& t = stats.Totals();
    return t.farOnlyFrames > 0 ? AttenuationDb(t.farOnlyNear, t.farOnlyOut) : std::nullopt;
}

double SummaryFarOnlySeconds(const RunInfo& info, const RunStats& stats)
{
    return info.echo ? info.echo->farOnlySeconds : stats.Totals().farOnlyFrames * 0.01;
}

double LevelDb(double meanSquare) { return 10.0 * std::log10(std::max(meanSquare, 1e-3) / kFullScale); }

std::optional<double> AttenuationDb(double nearEnergy, double outEnergy)
{
    if (nearEnergy <= 0.0)
        return std::nullopt;
    // A silent output still has the quantisation floor of one sample step.
    return 10.0 * std::log10(nearEnergy / std::max(outEnergy, 1e-3));
}

void StatsBin::Add(const FrameObservation& obs, bool farActive, bool farOnly)
{
    frames += 1;
    nearEnergy += obs.nearPower;
    outEnergy += obs.outPower;
    farEnergy += obs.farPower;
    farActiveFrames += farActive ? 1 : 0;
    if (farOnly) {
        farOnlyFrames += 1;
        farOnlyNear += obs.nearPower;
        farOnlyOut += obs.outPower;
    }
    farDelaySum += obs.farDelay;
    queueSum += obs.queueCount;
    reportedDelaySum += obs.reportedDelayMs;
    filterEnergy = obs.filterEnergy;
    if (!obs.passThrough) {
        processedFrames += 1;
        for (int s = 0; s < 4; ++s)
            talkStates[s] += obs.talkStates[s];
        suppressed += obs.suppressed;
        subBlocks += obs.subBlocks;
        peakDoubleTalkFrames += obs.peakDoubleTalk ? 1 : 0;
        adaptFrames += obs.adaptEnabled ? 1 : 0;
    }
}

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
    into.reportedDelaySum = into.reportedDelaySum < 0.0 || from.reportedDelaySum < 0.0
        ? -1.0
        : into.reportedDelaySum + from.reportedDelaySum;
    into.filterEnergy = from.filterEnergy;
    for (int s = 0; s < 4; ++s)
        into.talkStates[s] += from.talkStates[s];
    into.suppressed += from.suppressed;
    into.subBlocks += from.subBlocks;
    into.peakDoubleTalkFrames += from.peakDoubleTalkFrames;
    into.adaptFrames += from.adaptFrames;
}

RunStats::RunStats(int rate, int delayMs, int framesPerBin, bool keepSeries)
    : rate_(rate), framesPerBin_(framesPerBin), keepSeries_(keepSeries), delayFrames_(delayMs / 10)
{
}

namespace {

// A quantile of a slowly moving level in dB: steps up by step x quantile, down by the rest.
void TrackQuantile(std::optional<double>& level, double valueDb, double quantile, double stepDb)
{
    if (!level)
        level = valueDb;
    else if (valueDb > *level)
        *level += stepDb * quantile;
    else
        *level -= stepDb * (1.0 - quantile);
}

double Db(double power) { return 10.0 * std::log10(std::max(power, 1e-3)); }

}  // namespace

// The local talker is what separates double talk from the far end alone: the microphone well
// above what the echo path returns of the far end on top of the background, or the output
// keeping far more of the microphone than it does when only echo is there; and a talker
// frame's next 30 ms are the talker's too.
bool RunStats::NearTalkerLikely(const FrameObservation& obs, double alignedFarPower)
{
    // The echo path's loss (near over far power, its lower third), from frames whose far end is loud enough for the echo to stand well
    // above the background.
    const double ratioDb = Db(obs.nearPower) - Db(alignedFarPower);
    // It starts from an echo as loud as the far end, the most a loudspeaker returns, and comes
    // down to the path's loss within a second, so that the canceller's first second is kept.
    if (!echoLossDb_)
        echoLossDb_ = 0.0;
    if (Db(alignedFarPower) > farActivity_.loudDb - 20.0)
        TrackQuantile(echoLossDb_, ratioDb, 0.3, 0.5);
    const double expected = std::pow(10.0, *echoLossDb_ / 10.0) * alignedFarPower + std::max(background_, 0.0);
    const double attenuationDb = Db(obs.nearPower) - Db(obs.outPower);
    bool talker = Db(obs.nearPower) > Db(expected) + kNearTalkerMarginDb ||
                  (typicalAttenuationDb_ && attenuationDb < *typicalAttenuationDb_ - kKeptEnergyMarginDb);
    if (talker)
        talkerHangover_ = kTalkerHangoverFrames;
    else if (talkerHangover_ > 0)
        --talkerHangover_, talker = true;
    if (!talker)
        TrackQuantile(typicalAttenuationDb_, attenuationDb, 0.5, 0.2);
    return talker;
}

// The microphone's background, seen where no echo can be (the far end inactive at the delay):
// follows drops at once and rises by about 1 dB a second, so it rests on the quietest frames
// between the local talker's words. A far end that never pauses leaves it unknown.
void RunStats::TrackBackground(double nearPower)
{
    if (background_ < 0.0 || nearPower < background_)
        background_ = nearPower;
    else
        background_ *= 1.0023;
}

void RunStats::Add(const FrameObservation& obs)
{
    farPowers_.push_back(obs.farPower);
    farActive_.push_back(farActivity_.Add(obs.farPower));
    while (static_cast<int>(farPowers_.size()) > delayFrames_ + kTailFrames + 1) {
        farPowers_.pop_front();
        farActive_.pop_front();
    }
    // The far-end frames whose echo can be in this near-end frame.
    double aligned = 0.0;
    bool farActive = false;
    const int newest = static_cast<int>(farPowers_.size()) - 1 - delayFrames_;
    for (int i = newest; i >= 0 && i > newest - kTailFrames - 1; --i) {
        aligned = std::max(aligned, farPowers_[i]);
        farActive = farActive || farActive_[i];
    }
    if (!farActive && newest >= 0)
        TrackBackground(obs.nearPower);
    const bool farOnly = farActive && !obs.passThrough && !NearTalkerLikely(obs, aligned);
    if (farOnly && background_ >= 0.0)
        farOnlyBackground_ += background_;
    lastFarActive_ = farActive;
    lastFarOnly_ = farOnly;

    totals_.Add(obs, farActive, farOnly);
    if (!keepSeries_)
        return;
    if (!bins_.empty() && bins_.back().frames >= framesPerBin_ && bins_.size() >= kMaxSeriesEntries) {
        // Full: every pair of entries becomes one, twice as long.
        size_t kept = 0;
        for (size_t i = 0; i < bins_.size(); i += 2, ++kept) {
            StatsBin merged = bins_[i];
            if (i + 1 < bins_.size())
                MergeBins(merged, bins_[i + 1]);
            bins_[kept] = merged;
        }
        bins_.resize(kept);
        framesPerBin_ *= 2;
    }
    if (bins_.empty() || bins_.back().frames >= framesPerBin_) {
        StatsBin bin;
        bin.startSeconds = (totals_.frames - 1) * 0.01;
        bins_.push_back(bin);
    }
    bins_.back().Add(obs, farActive, farOnly);
}

std::optional<double> RunStats::AttenuationCeilingDb() const
{
    if (totals_.farOnlyFrames == 0 || farOnlyBackground_ <= 0.0 || background_ < 0.0)
        return std::nullopt;
    return AttenuationDb(totals_.farOnlyNear, farOnlyBackground_);
}

void PrintSummary(std::ostream& out, const RunInfo& info, const RunStats& stats, std::span<const float>,
                  const std::optional<TrueFigures>& truth)
{
    const StatsBin& t = stats.Totals();
    const double seconds = stats.Seconds();
    out << "  duration          " << Fixed(seconds, 2) << " s at " << info.processingRate << " Hz";
    if (info.farInputRate != 0 && info.farInputRate != info.inputRate)
        out << " (far end " << info.farInputRate << " Hz, near end " << info.inputRate << " Hz, output "
            << info.outputRate << " Hz)";
    else if (info.inputRate != info.processingRate || info.outputRate != info.processingRate)
        out << " (input " << info.inputRate << " Hz, output " << info.outputRate << " Hz)";
    out << "\n";
    out << "  delay used        " << DelayLine(info) << "\n";
    if (info.driftCompensated)
        out << "  clock drift       " << (info.drift->ppm > 0 ? "+" : "") << Fixed(info.drift->ppm, 1)
            << " ppm: the far end was resampled onto the microphone's clock; the delay is the one at the "
               "call's start\n";
    if (truth)
        out << "  true delay        " << Fixed(truth->delayMs, 1) << " ms\n";
    if (info.wallSeconds > 0.0)
        out << "  speed             " << Fixed(seconds / info.wallSeconds, 0) << "x real time\n";
    const std::optional<double> attenuation = SummaryAttenuation(info, stats);
    out << "  echo attenuation  ";
    if (info.echo && !info.echo->echoFound) {
        out << "- (no echo of the far end found in the microphone)\n";
    } else if (attenuation) {
        out << Fixed(*attenuation, 1) << " dB";
        if (info.echo && info.echo->uncertaintyDb)
            out << " +-" << Fixed(*info.echo->uncertaintyDb, 1);
        out << " over " << Fixed(SummaryFarOnlySeconds(info, stats), 1) << " s where only the far end was active";
        const std::optional<double> ceiling = stats.AttenuationCeilingDb();
        if (ceiling && *attenuation > *ceiling - kCeilingShownWithinDb)
            out << " (the microphone's background allows at most " << Fixed(*ceiling, 1) << " dB)";
        out << "\n";
    } else {
        out << "- (the far end was never active alone)\n";
    }
    if (info.echo && info.echo->attenuationDb) {
        out << "    of which        linear filter " << (info.echo->linearDb ? Fixed(*info.echo->linearDb, 1) : "-")
            << " dB, suppression " << (info.echo->suppressionDb ? Fixed(*info.echo->suppressionDb, 1) : "-") << " dB\n";
    }
    if (info.echo && info.echo->activeSeconds > 0.0)
        out << "  echo path         fitted echo " << Fixed(info.echo->echoOverRestDb, 1)
            << " dB over what the far end cannot explain, over " << Fixed(info.echo->activeSeconds, 1)
            << " s of far-end activity\n";
    if (truth) {
        out << "  true attenuation  ";
        if (truth->attenuationDb)
            out << Fixed(*truth->attenuationDb, 1) << " dB (the same over the " << Fixed(truth->farOnlySeconds, 1)
                << " s the simulation knows to be far end alone)\n";
        else
            out << "-\n";
    }
    out << "  filter energy     " << Fixed(t.filterEnergy, 4) << "\n";
    out << "  talk state        no near speech " << Percent(t.talkStates[0], t.subBlocks) << ", onset "
        << Percent(t.talkStates[1], t.subBlocks) << ", near speech " << Percent(t.talkStates[2], t.subBlocks)
        << ", hangover " << Percent(t.talkStates[3], t.subBlocks) << "\n";
    out << "  suppression       " << Percent(t.suppressed, t.subBlocks) << " of the time\n";
    const int passed = t.frames - t.processedFrames;
    if (passed > 0)
        out << "  start-up          " << Fixed(passed * 0.01, 2) << " s passed through while the far-end queue filled\n";
}

void WriteJson(std::ostream& out, const RunInfo& info, const RunStats& stats, std::span<const float> taps,
               const std::optional<TrueFigures>& truth, const ReportCollector* report)
{
    const StatsBin& t = stats.Totals();
    Json run;
    run["version"] = info.version;
    run["files"] = {{"far", info.farPath}, {"near", info.nearPath}, {"out", info.outPath}};
    run["rates"] = {{"input", info.inputRate},
                    {"farInput", info.farInputRate},
                    {"processing", info.processingRate},
                    {"output", info.outputRate}};
    Json& delay = run["delay"];
    delay["usedMs"] = info.delayMs;
    delay["automatic"] = info.delayAutomatic;
    delay["tracked"] = info.delayTracked;
    if (info.estimate) {
        Json& estimate = delay["estimate"];
        estimate["found"] = info.estimate->found;
        estimate["delayMs"] = JsonNumber(info.estimate->delayMs);
        estimate["confidence"] = JsonNumber(info.estimate->confidence);
        estimate["windows"] = info.estimate->windows;
        estimate["agreeingWindows"] = info.estimate->agreeing;
        estimate["reliable"] = info.estimate->reliable;
        estimate["activeSeconds"] = JsonNumber(info.estimate->activeSeconds);
        if (!info.estimate->reliable)
            estimate["reason"] = info.estimate->reason;
    }
    // The clocks' drift: null when the call was too short to tell (or it was not measured).
    delay["driftPpm"] = info.drift && info.drift->measured ? JsonNumber(info.drift->ppm) : Json();
    if (info.drift) {
        Json& drift = delay["drift"];
        drift["measured"] = info.drift->measured;
        drift["compensated"] = info.driftCompensated;
        drift["errorPpm"] = JsonNumber(info.drift->errorPpm);
        drift["windows"] = info.drift->windows;
        drift["paths"] = info.drift->paths;
        drift["spanSeconds"] = JsonNumber(info.drift->spanSeconds);
        if (info.drift->windows > 0)
            drift["startDelayMs"] = JsonNumber(info.drift->startDelayMs);
        if (!info.drift->measured)
            drift["reason"] = info.drift->reason;
        // The windows' delays, for the report's plot of the delay through the call.
        Json& points = drift["points"] = Json::array();
        for (const DelayPoint& p : info.driftPoints)
            points.push_back({JsonNumber(p.seconds), JsonNumber(p.lagSamples * 1000.0 / info.processingRate)});
    }
    if (info.delayTracked) {
        Json& track = delay["track"] = Json::array();
        for (const RunInfo::DelayChange& c : info.delayChanges)
            track.push_back({{"t", JsonNumber(c.seconds)}, {"trackedMs", JsonNumber(c.trackedMs)}, {"usedMs", c.usedMs}});
    }
    if (truth)
        delay["trueDelayMs"] = JsonNumber(truth->delayMs);

    Json& summary = run["summary"];
    summary["durationSeconds"] = JsonNumber(stats.Seconds());
    summary["wallSeconds"] = JsonNumber(info.wallSeconds);
    summary["speed"] = JsonNumber(info.wallSeconds > 0 ? stats.Seconds() / info.wallSeconds : 0.0);
    summary["attenuationDb"] = JsonNumber(SummaryAttenuation(info, stats));
    if (info.echo) {
        summary["echoFound"] = info.echo->echoFound;
        summary["linearAttenuationDb"] = JsonNumber(info.echo->linearDb);
        summary["suppressionDb"] = JsonNumber(info.echo->suppressionDb);
        summary["attenuationUncertaintyDb"] = JsonNumber(info.echo->uncertaintyDb);
        summary["echoOverRestDb"] = JsonNumber(
            info.echo->activeSeconds > 0.0 ? std::optional<double>(info.echo->echoOverRestDb) : std::nullopt);
        summary["echoActiveSeconds"] = JsonNumber(info.echo->activeSeconds);
    }
    summary["attenuationCeilingDb"] = JsonNumber(stats.AttenuationCeilingDb());
    summary["farOnlySeconds"] = JsonNumber(SummaryFarOnlySeconds(info, stats));
    summary["farActiveSeconds"] = JsonNumber(t.farActiveFrames * 0.01);
    summary["passThroughSeconds"] = JsonNumber((t.frames - t.processedFrames) * 0.01);
    summary["filterEnergy"] = JsonNumber(t.filterEnergy);
    summary["talkStateShare"] = {{"noNearSpeech", JsonNumber(Share(t.talkStates[0], t.subBlocks))},
                                 {"nearOnset", JsonNumber(Share(t.talkStates[1], t.subBlocks))},
                                 {"nearSpeech", JsonNumber(Share(t.talkStates[2], t.subBlocks))},
                                 {"nearHangover", JsonNumber(Share(t.talkStates[3], t.subBlocks))}};
    summary["suppressionShare"] = JsonNumber(Share(t.suppressed, t.subBlocks));
    if (truth) {
        summary["trueAttenuationDb"] = JsonNumber(truth->attenuationDb);
        summary["trueFarOnlySeconds"] = JsonNumber(truth->farOnlySeconds);
    }

    run["notes"] = info.notes;
    Json& diagnostics = run["diagnostics"] = Json::array();
    for (const Diagnostic& d : info.diagnostics)
        diagnostics.push_back({{"code", d.code}, {"message", d.message}});

    // A run longer than the series holds at one entry a second says how long each entry is.
    if (stats.FramesPerBin() > 100)
        run["perSecondBinSeconds"] = JsonNumber(stats.FramesPerBin() * 0.01);
    Json& perSecond = run["perSecond"] = Json::array();
    const double msPerSample = 1000.0 / stats.Rate();
    int64_t binStart = 0;  // frames
    for (const StatsBin& b : stats.Bins()) {
        // The entry's far-only frames as the fitted echo tells them, when the run fitted it: the
        // fit's entries that start within it (both series are one second an entry, merged alike).
        std::optional<double> attenuation;
        double farOnly = Share(b.farOnlyFrames, b.frames);
        if (info.echo) {
            FitSecond s;
            const int64_t span = std::max(info.echoFramesPerEntry, 1);
            for (int64_t e = (binStart + span - 1) / span;
                 e < static_cast<int64_t>(info.echoSeconds.size()) && e * span < binStart + b.frames; ++e) {
                s.frames += info.echoSeconds[static_cast<size_t>(e)].frames;
                s.nearEnergy += info.echoSeconds[static_cast<size_t>(e)].nearEnergy;
                s.outEnergy += info.echoSeconds[static_cast<size_t>(e)].outEnergy;
            }
            attenuation =
                s.frames > 0 && info.echo->echoFound ? AttenuationDb(s.nearEnergy, s.outEnergy) : std::nullopt;
            farOnly = info.echo->echoFound ? Share(s.frames, b.frames) : 0.0;
        } else if (b.farOnlyFrames > 0) {
            attenuation = AttenuationDb(b.farOnlyNear, b.farOnlyOut);
        }
        binStart += b.frames;
        Json talkState = Json::array();
        for (int s = 0; s < 4; ++s)
            talkState.push_back(JsonNumber(Share(b.talkStates[s], b.subBlocks)));
        perSecond.push_back({
            {"t", JsonNumber(b.startSeconds)},
            {"nearDb", JsonNumber(LevelDb(b.nearEnergy / b.frames))},
            {"outDb", JsonNumber(LevelDb(b.outEnergy / b.frames))},
            {"attenuationDb", JsonNumber(attenuation)},
            {"farActive", JsonNumber(Share(b.farActiveFrames, b.frames))},
            {"farOnly", JsonNumber(farOnly)},
            {"farDelayMs", JsonNumber(b.farDelaySum / b.frames * msPerSample)},
            {"filterEnergy", JsonNumber(b.filterEnergy)},
            {"talkState", std::move(talkState)},
            {"suppression", JsonNumber(Share(b.suppressed, b.subBlocks))},
        });
    }

    Json& finalTaps = run["finalTaps"] = Json::array();
    for (const float tap : taps)
        finalTaps.push_back(JsonNumber(tap));
    if (report != nullptr)
        run["report"] = ReportJson(*report);
    out << DumpJson(run);
}
