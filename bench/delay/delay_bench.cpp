// Prints what the tool's delay analysis costs: the estimate of a 60 s window at 8000, 16000 and
// 48000 Hz, the clock-drift measurement of a two-minute call, the tool end to end on two-minute
// calls as a batch row runs them (process -q), the estimate of a one-hour recording, and the
// tracker per 10 ms push. Each timing is the median of the repetitions, the cases interleaved;
// the estimates' figures are printed beside them, so that two builds can be told apart by speed
// only. Figures only; it never fails.
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "analysis/clock_drift.h"
#include "analysis/delay_estimate.h"
#include "analysis/delay_tracker.h"
#include "run/run_pipeline.h"
#include "synth/room.h"
#include "synth/speech_synth.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs the callable once and returns its wall-clock seconds. Results leave through the caller's
// captures, so the estimates are stored inside the timed span.
double Time(const std::function<void()>& run)
{
    const auto start = Clock::now();
    run();
    return Seconds(Clock::now() - start);
}

// Takes its own copy, so sorting leaves the caller's repetitions in the order they ran. With an
// even count it returns the upper of the two middle values: of four timings, index 2, the third
// smallest. An empty list gives 0.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Both vectors have the same length, and one index is the same instant in each; the frame loop and
// the 60 s prefixes below cut both at the same places.
struct Call {
    std::vector<int16_t> far, near;
};

// A minute of far-end speech and its echo after 120 ms, repeated to the length asked.
Call MakeCall(int rate, double seconds)
{
    // Only one minute is synthesised, whatever length is asked, so the one-hour call costs no more
    // synthesis than the short one. Speech stops at 59.5 s, which leaves half a second before the
    // repeat, more than the echo's 120 ms delay.
    const std::vector<float> far = SynthesiseSpeech(rate, 60.0, Voice{115.0, 1.0, 5}, {{0.3, 28.0}, {29.0, 59.5}}, 0.6);
    const std::vector<float> echo = Echo(MakeRoom(rate, 120.0, 0.3, 9), far);
    const std::vector<float> noise = BackgroundNoise(rate, 60.0, 0.002, 3);
    Call call;
    const auto total = static_cast<size_t>(seconds * rate);
    call.far.resize(total);
    call.near.resize(total);
    for (size_t i = 0; i < total; ++i) {
        // The same wrapped index reads far end, echo and noise, so the delay between the two ends
        // stays the same in every repeat. At 8000 Hz, sample 480000 of a longer call reads index 0
        // again.
        const size_t at = i % far.size();
        call.far[i] = static_cast<int16_t>(std::lround(far[at] * 32767.0f));
        // Echo and noise are added before the conversion, and their sum can pass full scale;
        // without the clamp it would not fit 16 bits. A sum of 1.2 is written as 32767.
        call.near[i] = static_cast<int16_t>(std::lround(std::clamp(echo[at] + noise[at], -1.0f, 1.0f) * 32767.0f));
    }
    return call;
}

// Writes one mono 16-bit file. With a single channel the item count passed to libsndfile equals
// the frame count. The close completes the header, so it has to come before the pipeline opens the
// file.
void WriteWav(const fs::path& path, const std::vector<int16_t>& samples, int rate)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// A two-minute call of far-end speech (pauses as in a call) through a room after 140 ms, with a
// little noise: what a batch row reads.
Call MakeTwoMinuteCall(int rate)
{
    constexpr double kSeconds = 120.0;
    // The speech covers the whole call with two gaps, of 1 s and 1.5 s. Nothing is repeated here,
    // unlike in MakeCall, so the drift measurement gets two minutes of distinct signal.
    const std::vector<float> far =
        SynthesiseSpeech(rate, kSeconds, Voice{120.0, 1.0, 3}, {{0.3, 50.0}, {51.0, 90.0}, {91.5, kSeconds}}, 0.7);
    const std::vector<float> echo = Echo(MakeRoom(rate, 140.0, 0.3, 4), far);
    const std::vector<float> noise = BackgroundNoise(rate, kSeconds, 0.001, 2);
    Call call;
    call.far.resize(far.size());
    call.near.resize(far.size());
    for (size_t i = 0; i < far.size(); ++i) {
        call.far[i] = static_cast<int16_t>(std::lround(far[i] * 32767.0f));
        call.near[i] = static_cast<int16_t>(std::lround(std::clamp(echo[i] + noise[i], -1.0f, 1.0f) * 32767.0f));
    }
    return call;
}

// Five repetitions by default. Text that is not a number reads as 0 and is raised to 1, so at
// least one timing exists for each median.
int Repetitions(int argc, char** argv) { return argc > 1 ? std::max(1, std::atoi(argv[1])) : 5; }

}  // namespace

// All signals and files for the repeated cases are prepared first, so synthesis stays outside the
// timings. The interleaved repetitions follow, then the tables, and last the hour-long estimate
// and the tracker, which are each timed in a single pass. The only early exit is a failed
// temporary directory.
int main(int argc, char** argv)
{
    const int repetitions = Repetitions(argc, argv);
    std::printf("median of %d repetitions, the cases interleaved\n", repetitions);

    // The estimate of one 60 s window, as `process` and `batch` run it before cancelling.
    const std::vector<int> rates = {8000, 16000, 48000};
    std::vector<Call> minute;
    for (const int rate : rates)
        minute.push_back(MakeCall(rate, 60.0));
    // Index 0 is the 8000 Hz call and index 1 the 16000 Hz one. The rate is not stored with the
    // call: later loops derive it from the index, so a change to this list must be carried into
    // each of them.
    std::vector<Call> twoMinutes;
    for (const int rate : {8000, 16000})
        twoMinutes.push_back(MakeTwoMinuteCall(rate));

    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. Each run gets a directory of its own.
    char pattern[] = "/tmp/echocancel-delay-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path dir = pattern;
    std::vector<ProcessOptions> rows;
    for (size_t c = 0; c < twoMinutes.size(); ++c) {
        const int rate = c == 0 ? 8000 : 16000;
        const std::string tag = std::to_string(rate);
        ProcessOptions options;
        options.far = (dir / ("far" + tag + ".wav")).string();
        options.near = (dir / ("near" + tag + ".wav")).string();
        options.out = (dir / ("out" + tag + ".wav")).string();
        options.quiet = true;
        WriteWav(options.far, twoMinutes[c].far, rate);
        WriteWav(options.near, twoMinutes[c].near, rate);
        rows.push_back(options);
    }

    // One inner list per case, gaining one timing per repetition. The estimate and drift results
    // beside them are overwritten each time, so the tables print those of the last repetition.
    std::vector<std::vector<double>> estimate(rates.size()), drift(twoMinutes.size()), shared(twoMinutes.size()),
        row(rows.size());
    std::vector<DelayEstimate> sharedEstimates(twoMinutes.size());
    std::vector<DelayEstimate> estimates(rates.size());
    std::vector<ClockDrift> drifts(twoMinutes.size());
    // Each pass runs every case once, so a slow change in the machine's load falls on all of them
    // and not on one case's whole set of timings.
    for (int r = 0; r < repetitions; ++r) {
        for (size_t i = 0; i < rates.size(); ++i)
            estimate[i].push_back(Time([&] { estimates[i] = EstimateDelay(minute[i].far, minute[i].near, rates[i]); }));
        for (size_t i = 0; i < twoMinutes.size(); ++i)
            drift[i].push_back(Time(
                [&] { drifts[i] = MeasureClockDrift(twoMinutes[i].far, twoMinutes[i].near, i == 0 ? 8000 : 16000); }));
        // As a run does it: the estimate of the first 60 s reads the drift's windows.
        for (size_t i = 0; i < twoMinutes.size(); ++i)
            shared[i].push_back(Time([&] {
                const int rate = i == 0 ? 8000 : 16000;
                // At 8000 Hz this is 480000 samples, half of the two-minute call. The minimum
                // keeps the prefix inside a call shorter than a minute.
                const size_t samples = std::min(twoMinutes[i].far.size(), static_cast<size_t>(60 * rate));
                // The spans point into the stored call, which outlives the estimator, so taking
                // the prefix copies no samples here.
                DelayEstimator estimator(std::span(twoMinutes[i].far).first(samples),
                                         std::span(twoMinutes[i].near).first(samples), rate);
                // The estimator is handed in during the measurement and asked for its result only
                // afterwards. The returned drift is dropped, because the separate drift case
                // already keeps it.
                MeasureClockDrift(twoMinutes[i].far, twoMinutes[i].near, rate, nullptr, &estimator);
                sharedEstimates[i] = estimator.Finish();
            }));
        // This timing covers the whole pipeline on the files written above, not just the analysis.
        // Every repetition uses the same output path.
        for (size_t i = 0; i < rows.size(); ++i)
            row[i].push_back(Time([&] { RunPipeline(rows[i]); }));
    }

    std::printf("delay estimate of a 60 s window\n");
    for (size_t i = 0; i < rates.size(); ++i)
        std::printf("  %5d Hz  %7.1f ms   %.4f ms, confidence %.4f (%d of %d windows)\n", rates[i],
                    1e3 * Median(estimate[i]), estimates[i].delayMs, estimates[i].confidence, estimates[i].agreeing,
                    estimates[i].windows);
    std::printf("clock drift of a two-minute call\n");
    for (size_t i = 0; i < twoMinutes.size(); ++i)
        std::printf("  %5d Hz  %7.1f ms   %.6f ppm +- %.6f, %d windows\n", i == 0 ? 8000 : 16000,
                    1e3 * Median(drift[i]), drifts[i].ppm, drifts[i].errorPpm, drifts[i].windows);
    std::printf("the drift of a two-minute call with the estimate of its first 60 s on the drift's windows\n");
    // The estimate's part is the difference of two medians: 50 ms shared against 42 ms for the
    // drift alone gives 8 ms. Noise in either one moves it, and can even push a small part below
    // zero.
    for (size_t i = 0; i < twoMinutes.size(); ++i)
        std::printf("  %5d Hz  %7.1f ms   the estimate's part %6.1f ms   %.4f ms, confidence %.4f\n",
                    i == 0 ? 8000 : 16000, 1e3 * Median(shared[i]), 1e3 * (Median(shared[i]) - Median(drift[i])),
                    sharedEstimates[i].delayMs, sharedEstimates[i].confidence);
    std::printf("the tool on a two-minute call as a batch row runs it (process -q: estimate, drift, cancel)\n");
    for (size_t i = 0; i < rows.size(); ++i)
        std::printf("  %5d Hz  %7.1f ms\n", i == 0 ? 8000 : 16000, 1e3 * Median(row[i]));
    fs::remove_all(dir);

    std::printf("delay estimate of a one-hour recording (windows spread over it, at most %d)\n", kMaxWindows);
    for (const int rate : {8000, 16000}) {
        // Built inside the loop, so only one hour-long call is held at a time: at 16000 Hz that is
        // 57.6 million samples per end, about 230 MB for both. The clock starts after it is built.
        const Call call = MakeCall(rate, 3600.0);
        const auto start = Clock::now();
        const DelayEstimate e = EstimateDelay(call.far, call.near, rate);
        std::printf("  %5d Hz  %6.2f s   %.1f ms, confidence %.2f (%d of %d windows)\n", rate,
                    Seconds(Clock::now() - start), e.delayMs, e.confidence, e.agreeing, e.windows);
    }
    std::printf("tracker per 10 ms push over two minutes\n");
    for (const int rate : {8000, 16000, 48000}) {
        const Call call = MakeCall(rate, 120.0);
        // One tracker lives through the whole call, so each push meets the state left by those
        // before it. Two minutes make 12000 pushes; a remainder shorter than a frame would be left
        // out.
        DelayTracker tracker(rate);
        const size_t frame = static_cast<size_t>(rate / 100);
        double total = 0.0, worst = 0.0;
        size_t pushes = 0;
        for (size_t at = 0; at + frame <= call.far.size(); at += frame) {
            const auto start = Clock::now();
            tracker.Push(std::span(call.far).subspan(at, frame), std::span(call.near).subspan(at, frame));
            const double took = Seconds(Clock::now() - start);
            total += took;
            // The mean hides pushes that do more work than others, so the slowest is kept as well.
            // It is printed as a share of the 10 ms a frame lasts: 0.5 ms would be 5 %.
            worst = std::max(worst, took);
            ++pushes;
        }
        std::printf("  %5d Hz  mean %7.1f us, worst %7.1f us (%.1f %% of the frame); tracked %.1f ms\n", rate,
                    1e6 * total / static_cast<double>(pushes), 1e6 * worst, 100.0 * worst / 0.01,
                    tracker.Current().delayMs);
    }
    return 0;
}
