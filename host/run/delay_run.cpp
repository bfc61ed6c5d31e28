/*
 * Estimates how late the far end's echo arrives in the microphone recording and reports it as
 * text, JSON or both. Both inputs are opened, checked and converted to one rate, and then the work
 * splits: tracking steps through the whole recording frame by frame, while the plain estimate
 * looks at samples peeked from the start. The plain path can first measure clock drift and correct
 * the far end for it, and its exit status tells a reliable delay from an unusable one. Diagnostics
 * go to stderr, so stdout carries only the result.
 */
#include "run/delay_run.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>

#include "analysis/clock_drift.h"
#include "analysis/delay_estimate.h"
#include "analysis/delay_tracker.h"
#include "analysis/diagnostics.h"
#include "audio/audio_file.h"
#include "audio/drift_resampler.h"
#include "audio/frame_source.h"
#include "files/errors.h"
#include "files/json.h"
#include "files/message_text.h"
#include "policy/delay_policy.h"
#include "policy/processing_rate.h"
#include "run/run_pipeline.h"

namespace {

// The delay followed through the whole recording: one row a second, and one where the path moves.
int PrintTrack(FrameSource& far, FrameSource& near, int rate, const ProcessOptions& options)
{
    DelayTracker tracker(rate);
    // Ten milliseconds: 160 samples at 16000 Hz. The once-a-second rule below counts on this, as
    // 100 frames make a second.
    const size_t frameLength = static_cast<size_t>(rate / 100);
    std::vector<int16_t> farFrame(frameLength), nearFrame(frameLength);
    Json track = Json::array();
    // With "-" the text rows are held back, so the JSON is not mixed with them.
    const bool toStdout = options.json == "-";
    // No real count of changes equals -1, so the first established path gets its row at once, even
    // with d.changes still at 0.
    int changes = -1;
    int64_t frames = 0;
    char line[200];
    for (;;) {
        // The microphone's recording sets the length: the loop ends when it runs out, whatever is
        // left of the far end.
        const size_t valid = near.Next(nearFrame);
        if (valid == 0)
            break;
        far.Next(farFrame);
        tracker.Push(farFrame, nearFrame);
        ++frames;
        const TrackedDelay& d = tracker.Current();
        const bool changed = d.established && d.changes != changes;
        if (!changed && frames % 100 != 0)
            continue;
        // While no path is established the last count is kept, so a path that comes back with the
        // same count is not announced as moved.
        changes = d.established ? d.changes : changes;
        Json point = {{"t", JsonNumber(tracker.Seconds())}, {"established", d.established}};
        // Rows without a path carry no delay or confidence members, so a reader of the JSON must
        // look at "established" first.
        if (d.established) {
            point["delayMs"] = JsonNumber(d.delayMs);
            point["confidence"] = JsonNumber(d.confidence);
        }
        track.push_back(std::move(point));
        if (toStdout)
            continue;
        if (d.established)
            std::snprintf(line, sizeof line, "%8.2f s  %7.1f ms  confidence %.2f%s", tracker.Seconds(), d.delayMs,
                          d.confidence, changed ? (d.changes == 0 ? "  path found" : "  path moved") : "");
        else
            std::snprintf(line, sizeof line, "%8.2f s  no path yet", tracker.Seconds());
        std::cout << line << "\n";
    }
    if (!options.json.empty())
        WriteTextFile(options.json, DumpJson(Json{{"rate", rate}, {"track", std::move(track)}}));
    // Tracking returns 0 even if no path was established; only the rows tell. The plain estimate
    // below has a separate status for that.
    return 0;
}

}  // namespace

int RunDelay(const ProcessOptions& options)
{
    const auto started = std::chrono::steady_clock::now();
    const auto tell = [&](const std::string& line) {
        if (options.verbose)
            Note(line);
    };
    AudioReader farReader(options.far, options.raw);
    AudioReader nearReader(options.near, options.raw);
    tell(DescribeInput(farReader, "far"));
    tell(DescribeInput(nearReader, "near"));
    // Both files are checked before any sample is converted. Frames() may hold no value, and such
    // an input passes here and is caught when the first Peek comes back empty.
    for (const AudioReader* reader : {&farReader, &nearReader}) {
        const std::string name = InputName(reader->Path());
        if (reader->Rate() < 8000)
            Fail(ExitCode::Input, name + ": sample rate " + std::to_string(reader->Rate()) + " Hz is below 8000 Hz");
        if (reader->Frames() && *reader->Frames() == 0)
            Fail(ExitCode::Input, name + ": empty, no samples");
    }
    std::vector<std::string> notes;  // the channel choices, which process tells and delay does not
    const int farChannel = ChannelFor(farReader, FarChannelPick(options), notes);
    const int nearChannel = ChannelFor(nearReader, NearChannelPick(options), notes);
    // Each input is converted on its own to the rate the microphone's sets.
    const int rate = ProcessingRate(nearReader.Rate());
    for (const std::string& note : notes)
        tell(note);
    tell("rates: estimating at " + std::to_string(rate) + " Hz; far " + std::to_string(farReader.Rate()) +
         " Hz, near " + std::to_string(nearReader.Rate()) + " Hz, each converted by libsoxr where it differs");
    FrameSource far(farReader, farChannel, rate);
    FrameSource near(nearReader, nearChannel, rate);
    // Tracking consumes both sources through Next, so it returns here instead of going on to the
    // peeked estimate.
    if (options.trackDelay)
        return PrintTrack(far, near, rate, options);
    const size_t samples = static_cast<size_t>(kEstimateSeconds * rate);
    // The checks, the drift measurement and the estimate all peek at the same sources, which
    // relies on Peek not advancing them: each must see the recording from its start.
    if (far.Peek(samples).empty() || near.Peek(samples).empty())
        Fail(ExitCode::Input, (far.Peek(samples).empty() ? options.far : options.near) + ": empty, no samples");
    // The drift over the whole call; with drift, the delay is the one at the call's start, found
    // on the far end moved onto the microphone's clock as process moves it.
    std::optional<ClockDrift> drift;
    // Declared outside the block below because farSamples may view samples reached through it, and
    // those are used until the diagnostics are done.
    std::optional<DriftCorrectedSource> corrected;
    if (options.compensateDrift) {
        const size_t driftSamples = static_cast<size_t>(kDriftSeconds * rate);
        drift = MeasureClockDrift(far.Peek(driftSamples), near.Peek(driftSamples), rate);
        // The correction is made only when the measured drift counts as found; otherwise the far
        // end is used as it is. An empty drift means it was not asked for, which is different from
        // asked for but not measured.
        if (DriftFound(*drift))
            corrected.emplace(far, DriftRatio(drift->ppm));
    }
    const std::span<const int16_t> farSamples = corrected ? corrected->Peek(samples) : far.Peek(samples);
    const std::span<const int16_t> nearSamples = near.Peek(samples);
    const DelayEstimate e = EstimateDelay(farSamples, nearSamples, rate);
    tell(DescribeDrift(drift, corrected.has_value()));
    tell(DescribeEstimate(e, rate, std::min(farSamples.size(), nearSamples.size())));
    tell("time: reading, drift and delay estimate " +
         Fixed(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 2) + " s");
    // The facts hold a pointer to the estimate and views of the samples, not copies, so e and the
    // sources must outlive the call to DiagnoseCall.
    CallFacts facts;
    facts.far = farSamples;
    facts.near = nearSamples;
    facts.rate = rate;
    facts.estimate = &e;
    // The test for "-" comes first, so SameFile is only asked about two named paths.
    facts.sameFile = options.far != "-" && options.near != "-" && SameFile(options.far, options.near);
    // Each length is divided by the file's own rate, not the processing rate: 480000 frames at
    // 48000 Hz are 10 s. When the length is not known beforehand, the field stays as it was
    // initialised.
    if (farReader.Frames())
        facts.farSeconds = static_cast<double>(*farReader.Frames()) / farReader.Rate();
    if (nearReader.Frames())
        facts.nearSeconds = static_cast<double>(*nearReader.Frames()) / nearReader.Rate();
    std::vector<Diagnostic> diagnostics = DiagnoseCall(facts);
    if (!e.reliable)
        AddNoEcho(diagnostics);
    for (const Diagnostic& d : diagnostics)
        std::cerr << "echocancel: " << d.code << ": " << d.message << "\n";
    // No usable echo is the answer's failure, so that a script can tell it from a delay.
    const int status = e.reliable ? 0 : static_cast<int>(ExitCode::NoEcho);

    if (!options.json.empty()) {
        // "found" and "reliable" are separate: a delay can be found and still be too doubtful to
        // use. The exit status follows "reliable".
        Json json = {{"found", e.found},
                     {"delayMs", JsonNumber(e.delayMs)},
                     {"confidence", JsonNumber(e.confidence)},
                     {"windows", e.windows},
                     {"agreeingWindows", e.agreeing},
                     {"reliable", e.reliable},
                     {"activeSeconds", JsonNumber(e.activeSeconds)},
                     {"rate", rate}};
        if (!e.reliable)
            json["reason"] = e.reason;
        Json& list = json["diagnostics"] = Json::array();
        for (const Diagnostic& d : diagnostics)
            list.push_back({{"code", d.code}, {"message", d.message}});
        // This key is present in every result, null when drift was not asked for or not measured.
        // "driftCompensated" appears only when it was asked for, and tells the two apart.
        json["driftPpm"] = drift && drift->measured ? JsonNumber(drift->ppm) : Json();
        if (drift) {
            json["driftCompensated"] = corrected.has_value();
            if (!drift->measured)
                json["driftReason"] = drift->reason;
        }
        WriteTextFile(options.json, DumpJson(json));
        // JSON on stdout stands alone, so the text is skipped but the status is kept. With a named
        // file, the text below is printed as well.
        if (options.json == "-")
            return status;
    }
    char line[200];
    if (e.found) {
        // Only figures are formatted into the fixed buffer; the reasons, whose length varies, go
        // straight to the stream.
        std::snprintf(line, sizeof line, "%.1f ms, confidence %.2f (%d of %d windows agree)", e.delayMs, e.confidence,
                      e.agreeing, e.windows);
        std::cout << line;
        if (!e.reliable)
            std::cout << " (unreliable: " << e.reason << ")";
    } else {
        std::cout << "no estimate (unreliable: " << e.reason << ")";
    }
    std::cout << "\n";
    // There are three outcomes: not measured, found, or measured but too small to count. A
    // positive figure means the microphone's clock is fast; 50 ppm shifts the delay by 3 ms each
    // minute.
    if (drift) {
        if (!drift->measured) {
            std::cout << "clock drift: not measured (" << drift->reason << ")\n";
        } else {
            std::snprintf(line, sizeof line, "clock drift %+.1f ppm: ", drift->ppm);
            std::cout << line;
            if (DriftFound(*drift))
                std::cout << "the microphone's clock runs " << (drift->ppm > 0 ? "fast" : "slow")
                          << "; the recordings come from two devices (the delay is the one at the start)\n";
            else
                std::cout << "the clocks agree\n";
        }
    }
    return status;
}
