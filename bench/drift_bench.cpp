// What cancelling through clock drift costs, per second of audio. The tool's path: measuring the
// drift of a five-minute two-device call and moving its far end onto the microphone's clock (as
// process does), beside the canceller's own time on the same call. The live path: the far-end
// resampler per 10 ms frame, passing frames unchanged and resampling at 200 ppm, beside the
// canceller's frame. Best of several runs; prints figures and never fails on them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "analysis/clock_drift.h"
#include "audio/drift_resampler.h"
#include "audio/far_stream_resampler.h"
#include "driver/canceller.h"
#include "policy/sample_conversion.h"
#include "synth/room.h"
#include "synth/speech_synth.h"

namespace {

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<int16_t> Pcm(const std::vector<float>& x)
{
    std::vector<int16_t> y(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        y[i] = ToSample(x[i]);
    return y;
}

// The far-end queue of a live host, refilled as fast as it is read.
struct EndlessQueue {
    std::vector<int16_t> samples;
    size_t at = 0;
    size_t Size() const { return 4096; }
    size_t Read(std::span<int16_t> out)
    {
        for (int16_t& s : out) {
            s = samples[at];
            at = (at + 1) % samples.size();
        }
        return out.size();
    }
};

// Each call builds a fresh canceller inside the timed span, so no run starts with a filter adapted
// by an earlier one. The loop is bounded by the near end alone, so the far end must be at least as
// long. A last partial frame is not processed.
double CancelSeconds(int rate, std::span<const int16_t> far, std::span<const int16_t> near)
{
    const auto start = std::chrono::steady_clock::now();
    Canceller canceller(rate, 88);
    const size_t frame = static_cast<size_t>(rate / 100);
    std::vector<int16_t> out(frame);
    for (size_t at = 0; at + frame <= near.size(); at += frame)
        canceller.Process(far.subspan(at, frame), near.subspan(at, frame), out);
    return Since(start);
}

}  // namespace

int main()
{
    constexpr double kSeconds = 300.0;
    constexpr int kRuns = 3;
    std::printf("tool: a five-minute call at +100 ppm, ms per second of audio (best of %d)\n", kRuns);
    std::printf("  %-8s %10s %10s %10s %12s %12s\n", "rate", "measure", "resample", "canceller", "without", "with");
    for (const int rate : {8000, 16000}) {
        // Four seconds of speech in every six, starting at 0.5 s. The last stretch runs from 294.5
        // to 298.5 s, which makes 50 of them.
        std::vector<std::pair<double, double>> talk;
        for (double t = 0.5; t + 4.0 < kSeconds; t += 6.0)
            talk.push_back({t, t + 4.0});
        const std::vector<float> farSignal = SynthesiseSpeech(rate, kSeconds, Voice{120.0, 1.0, 3}, talk, 0.6);
        // Only the echo is resampled, which puts the microphone on a different clock from the far
        // end. At 100 ppm the length shifts by about 30 ms over five minutes, so the resize brings
        // both ends back to one length.
        std::vector<float> echo = ResampleByRatio(Echo(MakeRoom(rate, 90.0, 0.3, 4), farSignal), DriftRatio(100.0));
        echo.resize(farSignal.size());
        const std::vector<int16_t> far = Pcm(farSignal), near = Pcm(echo);
        // The starting values are far above any real timing, so the first run replaces them. The
        // minimum is then taken for each stage separately, and the three bests may come from
        // different runs.
        double measure = 1e9, resample = 1e9, cancel = 1e9;
        ClockDrift drift;
        for (int run = 0; run < kRuns; ++run) {
            auto start = std::chrono::steady_clock::now();
            drift = MeasureClockDrift(far, near, rate);
            measure = std::min(measure, Since(start));
            start = std::chrono::steady_clock::now();
            // Uses the drift just measured, not the 100 ppm put in, so the canceller below gets
            // the far end as the measurement would really leave it.
            const std::vector<int16_t> moved = DriftCorrected(far, DriftRatio(drift.ppm));
            resample = std::min(resample, Since(start));
            cancel = std::min(cancel, CancelSeconds(rate, moved, near));
        }
        // Turns seconds for the whole call into milliseconds per second of audio: 0.6 s spent on
        // 300 s is 2 ms.
        const double perSecond = 1000.0 / kSeconds;
        // The canceller's time fills both its own column and "without"; "with" adds measuring and
        // resampling to it. The closing percentage sets those two against the canceller alone.
        std::printf("  %5d Hz %10.2f %10.2f %10.2f %12.2f %12.2f   (drift %+.2f ppm; compensation +%.0f %%)\n", rate,
                    measure * perSecond, resample * perSecond, cancel * perSecond, cancel * perSecond,
                    (measure + resample + cancel) * perSecond, drift.ppm, 100.0 * (measure + resample) / cancel);
    }

    std::printf("live: the far-end resampler per 10 ms frame, us per second of audio (best of %d)\n", kRuns);
    std::printf("  %-8s %12s %12s %12s\n", "rate", "unchanged", "at 200 ppm", "canceller");
    for (const int rate : {8000, 16000}) {
        const size_t frame = static_cast<size_t>(rate / 100);
        EndlessQueue queue;
        // Ten seconds of unbroken speech. The 30000 frames of one run read it round 30 times.
        const std::vector<float> farSignal = SynthesiseSpeech(rate, 10.0, Voice{120.0, 1.0, 3}, {{0.0, 10.0}}, 0.6);
        queue.samples = Pcm(farSignal);
        std::vector<int16_t> out(frame);
        constexpr int kFrames = 30000;  // five minutes
        double best[2] = {1e9, 1e9};
        for (int run = 0; run < kRuns; ++run)
            for (int engaged = 0; engaged < 2; ++engaged) {
                // A new resampler for each timing, so the run at 200 ppm leaves no state behind
                // for the next unchanged one. Both settings go through the same Frame call and
                // differ only in the drift passed.
                FarStreamResampler resampler;
                const auto start = std::chrono::steady_clock::now();
                for (int f = 0; f < kFrames; ++f)
                    resampler.Frame(queue, engaged ? 200.0 : 0.0, out);
                best[engaged] = std::min(best[engaged], Since(start));
            }
        const std::vector<int16_t> far(queue.samples.begin(), queue.samples.end());
        double cancel = 1e9;
        for (int run = 0; run < kRuns; ++run)
            cancel = std::min(cancel, CancelSeconds(rate, far, far));
        // The resampler's runs cover 300 s of audio but the canceller's only 10 s, so each is
        // divided by its own length before they are compared. A best of 0.003 s for the resampler
        // prints as 10 us.
        const double audio = kFrames / 100.0;
        std::printf("  %5d Hz %12.1f %12.1f %12.1f   (resampling adds %.2f %% to the canceller's time)\n", rate,
                    best[0] / audio * 1e6, best[1] / audio * 1e6, cancel / 10.0 * 1e6,
                    100.0 * (best[1] - best[0]) / audio / (cancel / 10.0));
    }
    return 0;
}
