/*
 * Takes a call's two recordings through echo cancellation and puts out the processed near end,
 * with a JSON file and an HTML report when asked. RunPipeline checks names and inputs, measures
 * clock drift and delay on samples peeked from the start, then reads both sources frame by frame
 * through the canceller, feeding the statistics, the fit, the report and the hook on the way. It
 * hands back a RunOutcome whose files are still uncommitted. WriteRunFiles, called next with that
 * outcome, writes the texts and commits the outputs together, so files are replaced at the end and
 * not during the run.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "run/run_pipeline.h"

#include "analysis/delay_estimate.h"
#include "analysis/delay_tracker.h"
#include "analysis/diagnostics.h"
#include "analysis/echo_path_fit.h"
#include "audio/audio_file.h"
#include "audio/drift_resampler.h"
#include "audio/frame_source.h"
#include "files/errors.h"
#include "files/json.h"
#include "files/message_text.h"
#include "files/progress.h"
#include "policy/delay_policy.h"
#include "policy/processing_rate.h"
#include "report/report_html.h"

namespace {

std::string Seconds(double seconds)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f s", seconds);
    return buffer;
}

// Runs before an input is opened or an output created, so a clash of names ends the run with
// nothing touched.
void CheckOutputNames(const ProcessOptions& options)
{
    for (const std::string* output : {&options.out, &options.json, &options.report}) {
        if (output->empty())
            continue;
        for (const std::string* input : {&options.far, &options.near})
            if (SameFile(*output, *input))
                Fail(ExitCode::Output, *output + ": is also an input; choose another output name");
    }
    // A JSON name of "-" is left to the count below, which reports two outputs on standard output
    // as a usage error.
    if (!options.json.empty() && options.json != "-" && SameFile(options.json, options.out))
        Fail(ExitCode::Output, options.json + ": named both for the audio and for --json");
    if (!options.report.empty() &&
        (SameFile(options.report, options.out) || (!options.json.empty() && SameFile(options.report, options.json))))
        Fail(ExitCode::Output, options.report + ": named for the report and for another output");
    // Each comparison adds 0 or 1: -o - with --json - gives 2 and fails, since audio and text
    // would mix in one stream.
    const int toStdout = (options.out == "-") + (options.json == "-") + (options.report == "-");
    if (toStdout > 1)
        Fail(ExitCode::Usage, "only one of the audio, --json and --report can go to standard output");
    if (options.out == "-" && ::isatty(STDOUT_FILENO))
        Fail(ExitCode::Usage, "-o -: standard output is a terminal; send the audio to a pipe (-o - | sox - out.wav) "
                              "or a file (-o out.wav)");
}

// The named type wins, then WAV for standard output, then the extension. RunPipeline calls this
// before it opens the inputs, so an unknown type costs no work.
int OutputFormat(const ProcessOptions& options)
{
    if (options.outType)
        return *options.outType;
    // WAV on a pipe too, its sizes left open as streaming tools write it: what sox and ffmpeg
    // take from a pipe without being told the type.
    if (options.out == "-")
        return *OutputTypeFromName("wav");
    const std::optional<int> type = OutputTypeFromPath(options.out);
    if (!type) {
        // extension() keeps its dot, so out.xyz is reported as ".xyz files"; a bare "out" gives an
        // empty string and the other message.
        const std::string ext = std::filesystem::path(options.out).extension().string();
        Fail(ExitCode::Output, options.out + ": " +
                                   (ext.empty() ? std::string("no extension to tell the output type from")
                                                : "the tool does not write " + ext + " files") +
                                   "; it writes " + OutputExtensions() + " (or name the type with --out-type)");
    }
    return *type;
}

// A stream of unknown length has no Frames() and passes the emptiness check here; RunPipeline
// catches an empty one later, when its FrameSource is finished before the first frame.
void CheckInput(const AudioReader& reader, const std::string& role)
{
    if (reader.Rate() < 8000)
        Fail(ExitCode::Input, InputName(reader.Path()) + ": sample rate " + std::to_string(reader.Rate()) +
                                  " Hz is below 8000 Hz, too low for the " + role);
    if (reader.Frames() && *reader.Frames() == 0)
        Fail(ExitCode::Input, InputName(reader.Path()) + ": empty, no samples in the " + role);
}


// Output at the processing rate, or converted to the asked rate.
class OutputStream {
public:
    // Keeps a reference to the file, which must outlive this object. At equal rates no resampler
    // is made and the 16-bit samples go through without a trip to float.
    OutputStream(OutputFile& file, int processingRate, int outputRate) : file_(file)
    {
        if (outputRate != processingRate)
            resampler_.emplace(processingRate, outputRate);
    }
    // The last call must pass last as true, so that the resampler knows the stream has ended and
    // gives up what it still holds. That call may carry no samples.
    void Write(std::span<const int16_t> samples, bool last)
    {
        if (!resampler_) {
            file_.Write(samples);
            return;
        }
        // in_ and out_ are members so that their memory is reused from frame to frame.
        in_.resize(samples.size());
        // Dividing by 32768 maps the 16-bit range to -1.0 up to just under 1.0: -32768 becomes
        // -1.0 and 16384 becomes 0.5.
        for (size_t i = 0; i < samples.size(); ++i)
            in_[i] = samples[i] / 32768.0f;
        out_.clear();
        resampler_->Process(in_, last, out_);
        file_.WriteFloat(out_);
    }

private:
    OutputFile& file_;
    std::optional<Resampler> resampler_;
    std::vector<float> in_, out_;
};

}  // namespace

// Returns a channel counted from 1, or 0 to mix down. Whether the channel exists is checked first,
// so --channel 2 on a mono file fails instead of falling back to its one channel.
int ChannelFor(const AudioReader& reader, const ChannelPick& pick, std::vector<std::string>& notes)
{
    const int count = reader.Channels();
    if (pick.channel > count)
        Fail(ExitCode::Input, InputName(reader.Path()) + ": has " + std::to_string(count) + " channel" +
                                  (count == 1 ? "" : "s") + ", " + pick.option + " " + std::to_string(pick.channel) +
                                  " does not exist");
    // Here the pick is 0 or 1, which mean the same for a mono file, so no note is added.
    if (count == 1)
        return 1;
    if (pick.channel > 0) {
        notes.push_back(InputName(reader.Path()) + ": using channel " + std::to_string(pick.channel) + " of " +
                        std::to_string(count));
        return pick.channel;
    }
    notes.push_back(InputName(reader.Path()) + ": " + std::to_string(count) +
                    " channels mixed down to one (--channel N picks one)");
    return 0;
}

// Goes to standard error because standard output may be carrying the audio, the JSON or the
// report.
void Note(const std::string& message) { std::cerr << "echocancel: " << message << "\n"; }

std::string DescribeInput(const AudioReader& reader, const std::string& role)
{
    const int channels = reader.Channels();
    std::string length = "a stream of unknown length";
    // Frames over rate: 80000 frames at 16000 Hz read as "5.00 s (80000 samples)".
    if (reader.Frames())
        length = Seconds(static_cast<double>(*reader.Frames()) / reader.Rate()) + " (" +
            std::to_string(*reader.Frames()) + " samples)";
    return role + ": " + InputName(reader.Path()) + ": " + reader.FormatName() + ", " + std::to_string(reader.Rate()) +
        " Hz, " + std::to_string(channels) + " channel" + (channels == 1 ? "" : "s") + ", " + length;
}

std::string DescribeEstimate(const DelayEstimate& estimate, int rate, size_t samplesRead)
{
    // The estimator's windows: a power of two of about a second, every half window.
    size_t block = 1;
    // Worked out here and not read from the estimate, so it has to agree with the estimator's own
    // window size. At 16000 Hz the loop stops at 16384, giving windows of 1.02 s every 0.51 s;
    // 8000 Hz gives 8192 and the same times.
    while (block < static_cast<size_t>(rate))
        block *= 2;
    std::string text = "delay estimate over the first " + Seconds(static_cast<double>(samplesRead) / rate) +
        " (far end active " + Seconds(estimate.activeSeconds) + "), windows of " + std::to_string(block) +
        " samples (" + Seconds(static_cast<double>(block) / rate) + ") every " +
        Seconds(static_cast<double>(block / 2) / rate) + ": ";
    // Without a path there is no peak to describe, so the window counts, delay and confidence are
    // left out and the reason stands alone.
    if (!estimate.found)
        return text + "no path (" + estimate.reason + ")";
    text += std::to_string(estimate.agreeing) + " of the " + std::to_string(estimate.windows) +
        " windows that should hold the echo peak on " + Fixed(estimate.delayMs, 1) + " ms, confidence " +
        Fixed(estimate.confidence, 2) + ", ";
    return text + (estimate.reliable ? std::string("reliable") : "unreliable (" + estimate.reason + ")");
}

// Tells three cases apart: no value means the measurement was switched off, a value with measured
// false means it was tried without a result, and otherwise the figures are given.
std::string DescribeDrift(const std::optional<ClockDrift>& drift, bool compensated)
{
    if (!drift)
        return "clock drift: not measured (--drift off)";
    if (!drift->measured)
        return "clock drift: not measured (" + drift->reason + ")";
    // The plus sign is added by hand because a negative figure brings its own minus: 12.3 prints
    // as +12.3 ppm.
    return "clock drift: " + std::to_string(drift->windows) + " windows on " + std::to_string(drift->paths) + " path" +
        (drift->paths == 1 ? "" : "s") + " over " + Seconds(drift->spanSeconds) + ": " + (drift->ppm >= 0 ? "+" : "") +
        Fixed(drift->ppm, 1) + " ppm (standard error " + Fixed(drift->errorPpm, 2) + "); " +
        (compensated ? "the far end is resampled onto the microphone's clock"
                     : "below " + Fixed(kDriftThresholdPpm, 0) + " ppm, nothing resampled");
}

// Leaves the output files open in the returned outcome; the caller passes it to WriteRunFiles,
// which commits them. An empty hook is skipped, and seat is handed on to the canceller untouched.
RunOutcome RunPipeline(const ProcessOptions& options, const FrameHook& hook, CancellerSeat* seat)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    // Looks at verbose alone, so these lines appear even when quiet silences the notes.
    const auto tell = [&](const std::string& line) {
        if (options.verbose)
            Note(line);
    };
    CheckOutputNames(options);
    const int format = OutputFormat(options);

    RunOutcome outcome;
    // A reference into outcome: what is filled in here is what the caller receives.
    RunInfo& info = outcome.info;
    info.farPath = options.far;
    info.nearPath = options.near;
    info.outPath = options.out;
    info.version = LibraryVersion();

    AudioReader farReader(options.far, options.raw);
    AudioReader nearReader(options.near, options.raw);
    CheckInput(farReader, "far end");
    CheckInput(nearReader, "near end");
    tell(DescribeInput(farReader, "far"));
    tell(DescribeInput(nearReader, "near"));
    // The microphone's rate sets the processing rate; the far end is converted to it on its own.
    info.inputRate = nearReader.Rate();
    info.farInputRate = farReader.Rate();
    info.processingRate = ProcessingRate(info.inputRate);
    // The output at the microphone's rate, as a user of sox expects of a filter.
    info.outputRate = options.outRate.value_or(info.inputRate);
    const std::string toProcessing = " Hz to " + std::to_string(info.processingRate) + " Hz for processing";
    // With equal input rates one note covers both files. Otherwise each file that needs converting
    // is named: a far end at 44100 Hz beside a near end at 16000 Hz, processed at 16000 Hz, gives
    // a note for the far end alone.
    if (info.farInputRate == info.inputRate) {
        if (info.processingRate != info.inputRate)
            info.notes.push_back("converting " + std::to_string(info.inputRate) + toProcessing);
    } else {
        for (const AudioReader* reader : {&farReader, &nearReader})
            if (reader->Rate() != info.processingRate)
                info.notes.push_back(InputName(reader->Path()) + ": converting " + std::to_string(reader->Rate()) +
                                     toProcessing);
    }
    // Both picks are checked before any output is opened, so asking for a missing channel creates
    // no file.
    const int farChannel = ChannelFor(farReader, FarChannelPick(options), info.notes);
    const int nearChannel = ChannelFor(nearReader, NearChannelPick(options), info.notes);
    if (options.verbose) {
        const auto conversion = [](int from, int to) {
            return from == to ? std::to_string(from) + " Hz as it is"
                              : std::to_string(from) + " -> " + std::to_string(to) + " Hz";
        };
        tell("rates: processing at " + std::to_string(info.processingRate) + " Hz; far " +
             conversion(info.farInputRate, info.processingRate) + ", near " +
             conversion(info.inputRate, info.processingRate) + ", output " +
             conversion(info.processingRate, info.outputRate) +
             (options.outRate ? " (--out-rate)" : " (the near end's rate)") +
             (info.farInputRate == info.processingRate && info.inputRate == info.processingRate &&
                      info.outputRate == info.processingRate
                  ? ""
                  : "; converted by libsoxr, high quality"));
        const auto channel = [](int chosen) {
            return chosen == 0 ? std::string("mixed down") : std::to_string(chosen);
        };
        tell("options: --delay " +
             (options.delayMs ? std::to_string(*options.delayMs) : std::string(options.trackDelay ? "track" : "auto")) +
             ", --drift " + (options.compensateDrift ? "auto" : "off") + ", --tag " + std::to_string(options.tag) +
             ", far channel " + channel(farChannel) + ", near channel " + channel(nearChannel));
        tell("output: " + (options.out == "-" ? std::string("standard output") : options.out) + ": " +
             FormatName(format) + ", " + std::to_string(info.outputRate) + " Hz, 1 channel" +
             (options.json.empty() ? "" : "; --json " + InputName(options.json)) +
             (options.report.empty() ? "" : "; --report " + InputName(options.report)));
    }

    FrameSource far(farReader, farChannel, info.processingRate);
    FrameSource near(nearReader, nearChannel, info.processingRate);
    // Catches what CheckInput could not: a stream whose length was unknown until it was read.
    if (near.Finished())
        Fail(ExitCode::Input, InputName(options.near) + ": empty, no samples in the near end");
    if (far.Finished())
        Fail(ExitCode::Input, InputName(options.far) + ": empty, no samples in the far end");

    // Keeps the padding from being told twice: once here from the known lengths, and again in the
    // frame loop when the far end runs dry.
    bool farShortNoted = false;
    // Lengths compared as durations, exactly: far frames / far rate < near frames / near rate.
    if (farReader.Frames() && nearReader.Frames() &&
        *farReader.Frames() * info.inputRate < *nearReader.Frames() * info.farInputRate) {
        // Cross-multiplying in the condition avoids rounding. Far 480000 frames at 48000 Hz
        // against near 192000 at 16000 Hz compares 7680000000 with 9216000000, so the far end is
        // shorter, here by 2.00 s.
        const double shortBy = static_cast<double>(*nearReader.Frames()) / info.inputRate -
                               static_cast<double>(*farReader.Frames()) / info.farInputRate;
        info.notes.push_back(InputName(options.far) + ": " + Seconds(shortBy) + " shorter than " + InputName(options.near) +
                             "; the far end is padded with silence");
        farShortNoted = true;
    }

    // Opened before the slow part, so a bad output location is told at once.
    if (options.makeOutputFolder)
        MakeParentFolders(options.out);
    outcome.audioFile = std::make_unique<OutputFile>(options.out, format, info.outputRate);
    // An output that was not asked for stays a null pointer, which is what WriteRunFiles tests.
    if (!options.json.empty())
        outcome.jsonFile = std::make_unique<PendingOutput>(options.json);
    if (!options.report.empty())
        outcome.reportFile = std::make_unique<PendingOutput>(options.report);
    OutputStream output(*outcome.audioFile, info.processingRate, info.outputRate);
    // Collects what opening the files already showed; the readers are asked again after the frame
    // loop for what reading them brought up.
    for (AudioReader* reader : {&farReader, &nearReader})
        if (const std::optional<std::string> note = reader->TakeTruncationNote())
            info.notes.push_back(*note);

    // Two devices' clocks: the far end moves onto the microphone's before anything sees it, so
    // that the delay found at the call's start holds through it. Without drift nothing changes.
    std::optional<DriftCorrectedSource> corrected;
    // The series, the drift's windows and what the report draws are gathered only for the files
    // that show them.
    const bool keepSeries = !options.json.empty() || !options.report.empty();
    // The estimate of the call's start reads the drift's windows where they are its own: while
    // no drift is found, its far end is the one the drift is measured on.
    const size_t estimateSamples = static_cast<size_t>(kEstimateSeconds * info.processingRate);
    // Has a value past the drift step when drift was measured and not found. With --drift off, or
    // once the far end is resampled, it is empty and the estimate is made afresh below.
    std::optional<DelayEstimator> sharedEstimate;
    if (options.compensateDrift) {
        const size_t samples = static_cast<size_t>(kDriftSeconds * info.processingRate);
        // Peeking leaves the samples in the sources, so the frame loop still starts at the
        // beginning of the call.
        const std::span<const int16_t> driftFar = far.Peek(samples), driftNear = near.Peek(samples);
        // A call shorter than the estimate's span yields fewer samples, and first() must not be
        // asked for more than the span holds.
        sharedEstimate.emplace(driftFar.first(std::min(estimateSamples, driftFar.size())),
                               driftNear.first(std::min(estimateSamples, driftNear.size())), info.processingRate);
        info.drift = MeasureClockDrift(driftFar, driftNear, info.processingRate,
                                       keepSeries ? &info.driftPoints : nullptr, &*sharedEstimate);
        if (DriftFound(*info.drift)) {
            // These windows were taken from the far end before resampling, so they do not describe
            // the signal the canceller will get.
            sharedEstimate.reset();
            corrected.emplace(far, DriftRatio(info.drift->ppm));
            info.driftCompensated = true;
            info.notes.push_back("clock drift " + Fixed(info.drift->ppm, 1) +
                                 " ppm: the far end is resampled onto the microphone's clock");
        }
    }
    tell(DescribeDrift(info.drift, info.driftCompensated));
    // The corrected source draws on far, so from here on the far end must be read through farPeek
    // and farNext. Reading far directly would take samples away from it, or measure the signal on
    // the wrong clock.
    auto farPeek = [&](size_t samples) { return corrected ? corrected->Peek(samples) : far.Peek(samples); };
    auto farNext = [&](std::span<int16_t> out) { return corrected ? corrected->Next(out) : far.Next(out); };


    // Estimated also when the delay is given: the diagnostics compare the two, and the fitted
    // echo path is placed at the estimate.
    const size_t samples = estimateSamples;
    const DelayEstimate estimate = sharedEstimate
        ? sharedEstimate->Finish()
        : EstimateDelay(farPeek(samples), near.Peek(samples), info.processingRate);
    sharedEstimate.reset();
    info.estimate = estimate;
    // The shorter of the two peeks is reported, since an estimate needs both signals.
    tell(DescribeEstimate(estimate, info.processingRate, std::min(farPeek(samples).size(), near.Peek(samples).size())));
    // A given delay is used as it stands, even when the estimate disagrees. Otherwise
    // DelayFromEstimate turns a reliable estimate into a delay set below it by a margin, and an
    // unreliable one into the default.
    if (options.delayMs) {
        info.delayMs = *options.delayMs;
    } else {
        info.delayAutomatic = true;
        info.delayTracked = options.trackDelay;
        info.delayMs = DelayFromEstimate(estimate.reliable, estimate.delayMs);
        if (!estimate.reliable) {
            std::string note = "delay estimate unreliable: " + estimate.reason;
            if (estimate.found)
                note += " (" + Fixed(estimate.delayMs, 1) + " ms, confidence " + Fixed(estimate.confidence, 2) + ")";
            note += "; using the default " + std::to_string(kDefaultDelayMs) + " ms";
            note += options.trackDelay ? " until the tracker finds the path" : "; give --delay MS if you know it";
            info.notes.push_back(note);
        }
    }
    // Holds a pointer to the local estimate and views of peeked samples, so it is used up before
    // the frame loop reads on.
    CallFacts facts;
    facts.far = farPeek(samples);
    facts.near = near.Peek(samples);
    facts.rate = info.processingRate;
    facts.estimate = &estimate;
    facts.givenDelayMs = options.delayMs;
    // Standard input has no path to compare, so "-" is ruled out before SameFile is asked.
    facts.sameFile = options.far != "-" && options.near != "-" && SameFile(options.far, options.near);
    if (farReader.Frames())
        facts.farSeconds = static_cast<double>(*farReader.Frames()) / info.farInputRate;
    if (nearReader.Frames())
        facts.nearSeconds = static_cast<double>(*nearReader.Frames()) / info.inputRate;
    info.diagnostics = DiagnoseCall(facts);
    // The fit's seconds feed the series and the attenuation's uncertainty in the summary.
    EchoPathFit fit(info.processingRate, estimate.reliable ? estimate.delayMs : info.delayMs, estimate.reliable,
                    keepSeries || !options.quiet);
    // Prints the notes gathered so far in one go. A note added after this point has to be printed
    // where it is added, as the later ones are, or it reaches the files without being seen on the
    // terminal.
    if (!options.quiet)
        for (const std::string& note : info.notes)
            Note(note);
    tell("delay used: " + std::to_string(info.delayMs) + " ms" +
         (options.delayMs         ? std::string(" (--delay)")
              : estimate.reliable ? " (the estimate less " + std::to_string(kDelayMarginMs) + " ms, rounded down" +
                  (info.delayTracked ? "; then as the tracker follows it)" : ")")
                                  : " (the default, the estimate being unreliable" +
                  std::string(info.delayTracked ? "; then as the tracker finds the path)" : ")")));
    const Clock::time_point cancelling = Clock::now();

    Canceller canceller(info.processingRate, info.delayMs, options.tag, seat);
    // Starts from the same delay as the canceller; when the tracker moves one, the other must be
    // told too.
    outcome.stats = std::make_unique<RunStats>(info.processingRate, info.delayMs, 100, keepSeries);
    std::optional<DelayTracker> tracker;
    if (info.delayTracked)
        tracker.emplace(info.processingRate);
    // Matches no count of changes, so the first established path is applied even if its count is
    // 0.
    int trackedChanges = -1;
    if (keepSeries)
        outcome.report = std::make_unique<ReportCollector>(info.processingRate);

    std::optional<double> total;
    // The near end alone sets the expected length because the loop stops with it.
    if (nearReader.Frames())
        total = static_cast<double>(*nearReader.Frames()) / info.inputRate;
    Progress progress(!options.quiet, total);

    const size_t frameLength = static_cast<size_t>(canceller.FrameLength());
    std::vector<int16_t> farFrame(frameLength), nearFrame(frameLength), outFrame(frameLength);
    bool farEnded = false;
    // The near end drives the loop: it ends when near has nothing left, and any far end beyond
    // that is not read.
    for (;;) {
        // Looked at once a frame, so an interrupt stops the run promptly and before the outputs
        // are committed.
        if (gInterruptSignal != 0)
            Fail(ExitCode::Interrupted, "interrupted; " + InputName(options.out) + " was not written");
        // The final frame may be partial. With frames of 160 samples, 16100 near samples make 100
        // full frames and one with valid at 100; the canceller still works on 160, but 100 are
        // written.
        const size_t valid = near.Next(nearFrame);
        if (valid == 0)
            break;
        // farNext stands first in the condition because it must run every frame. Behind !farEnded
        // it would be skipped once the far end had run out, and farFrame would keep old samples in
        // place of silence.
        if (farNext(farFrame) < frameLength && !farEnded) {
            farEnded = true;
            // When both recordings run out in this frame there is nothing further to pad, so no
            // note is given.
            if (!farShortNoted && !near.Finished()) {
                const std::string note = InputName(options.far) + ": ends before " + InputName(options.near) +
                                         "; the far end is padded with silence";
                info.notes.push_back(note);
                if (!options.quiet)
                    Note(note);
            }
        }
        if (tracker) {
            // The tracker sees what the canceller sees; a path it takes applies from the next frame.
            tracker->Push(farFrame, nearFrame);
            const TrackedDelay& tracked = tracker->Current();
            // Until a path is established the starting delay stays. After that the canceller is
            // touched when the change count moves, not on every frame.
            if (tracked.established && tracked.changes != trackedChanges) {
                trackedChanges = tracked.changes;
                const int used = DelayFromEstimate(tracked.delayMs);
                // Records both the measured path and the delay set from it, which differ by the
                // margin.
                info.delayChanges.push_back({tracker->Seconds(), tracked.delayMs, used});
                canceller.SetDelay(used);
                outcome.stats->SetDelay(used);
            }
        }
        const FrameObservation obs = canceller.Process(farFrame, nearFrame, outFrame);
        // Must come before the report's AddFrame, which takes this frame's far-end flags from the
        // statistics.
        outcome.stats->Add(obs);
        fit.Push(farFrame, nearFrame,
                 {obs.nearPower, obs.outPower, obs.blockNearPower, obs.linearPower, obs.passThrough});
        if (outcome.report)
            outcome.report->AddFrame(farFrame, nearFrame, std::span<const int16_t>(outFrame).first(valid), obs,
                                 outcome.stats->LastFarActive(), outcome.stats->LastFarOnly(), canceller.Taps());
        // Called once for every processed frame, pass-through ones included. RunDemo finds its
        // place in the simulated call by counting these calls, so a skipped one would shift its
        // figures.
        if (hook)
            hook(obs, std::span<const int16_t>(outFrame).first(valid));
        // The end is not known yet, so last is false even for a partial frame; the empty write
        // after the loop closes the stream.
        output.Write(std::span<const int16_t>(outFrame).first(valid), false);
        progress.Update(outcome.stats->Seconds());
    }
    canceller.Finished();
    // Catches an interrupt that came during the last frame, after the loop's own check.
    if (gInterruptSignal != 0)
        Fail(ExitCode::Interrupted, "interrupted; " + InputName(options.out) + " was not written");
    // Draws out the tail the rate conversion still holds; without it the converted output would
    // lose its end. It must come before the file is finished.
    output.Write({}, true);
    progress.Finish();
    outcome.audioFile->Finish();
    // What only the reading could tell.
    for (AudioReader* reader : {&farReader, &nearReader}) {
        for (const std::optional<std::string>& note : {reader->TakeTruncationNote(), reader->NonFiniteNote()}) {
            if (!note)
                continue;
            // Recorded even when quiet, so that the JSON and the report can still show it.
            info.notes.push_back(*note);
            if (!options.quiet)
                Note(*note);
        }
    }
    // The fit's figures are read after Finish, once the last frame has been pushed.
    fit.Finish();
    info.echo = fit.Figures();
    info.echoSeconds = fit.Seconds();
    info.echoFramesPerEntry = fit.FramesPerEntry();
    if (!info.echo->echoFound)
        AddNoEcho(info.diagnostics);
    // The diagnostics wait until now because the missing echo is known from the whole call, not
    // from its start.
    if (!options.quiet)
        for (const Diagnostic& d : info.diagnostics)
            Note(d.code + ": " + d.message);
    info.wallSeconds = progress.ElapsedSeconds();
    if (options.verbose) {
        const auto since = [](Clock::time_point from, Clock::time_point to) {
            return Seconds(std::chrono::duration<double>(to - from).count());
        };
        const Clock::time_point now = Clock::now();
        const double cancelSeconds = std::chrono::duration<double>(now - cancelling).count();
        const double audioSeconds = outcome.stats->Seconds();
        // The speed is audio time over cancelling time: 20 s of audio in 0.4 s gives 50x. A zero
        // elapsed time leaves it out and avoids the division.
        tell("time: opening, reading ahead, drift and delay estimate " + since(started, cancelling) + "; cancelling " +
             Seconds(cancelSeconds) + " for " + Seconds(audioSeconds) + " of audio" +
             (cancelSeconds > 0 ? " (" + Fixed(audioSeconds / cancelSeconds, 0) + "x real time)" : std::string()));
    }
    const std::span<const float> taps = canceller.Taps();
    // Copied because the span looks into the canceller, which goes away when this function
    // returns.
    outcome.taps.assign(taps.begin(), taps.end());
    if (outcome.report)
        outcome.report->Finish(taps);
    return outcome;
}

// Expects the outcome RunPipeline returned, with its statistics and audio file in place. truth is
// given when the real figures are known, as in the demo, and is passed into the JSON.
void WriteRunFiles(const ProcessOptions& options, RunOutcome& outcome, const std::optional<TrueFigures>& truth)
{
    (void)options;
    std::string json, html;
    // The JSON text is built for a report alone as well, since the report is drawn from it.
    if (outcome.jsonFile || outcome.reportFile) {
        std::ostringstream text;
        WriteJson(text, outcome.info, *outcome.stats, outcome.taps, truth, outcome.report.get());
        json = text.str();
        // The report is drawn from the JSON text itself, so a saved run redraws the same page.
        if (outcome.reportFile)
            html = RenderReport(ParseJson(json));
    }
    // Direct outputs (standard output, a FIFO) first: they cannot wait, and should one fail, no
    // file has been replaced yet.
    for (const bool direct : {true, false}) {
        // The first pass takes direct outputs, the second the rest. With --json - and --report
        // report.html, the JSON goes out in the first pass and the page is written to its pending
        // file in the second.
        if (outcome.jsonFile && outcome.jsonFile->Direct() == direct)
            outcome.jsonFile->Write(json);
        if (outcome.reportFile && outcome.reportFile->Direct() == direct)
            outcome.reportFile->Write(html);
    }
    outcome.audioFile->Finish();
    // The report and JSON pointers are null when those outputs were not asked for. The commit
    // stays last, after every text has been written, so a failed write stops the run before files
    // are replaced.
    CommitOutputs({&outcome.audioFile->Pending(), outcome.reportFile.get(), outcome.jsonFile.get()});
}
