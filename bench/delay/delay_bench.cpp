// Prints how long the delay estimate of a one-hour recording takes, and what the tracker costs
// per 10 ms push (mean and worst), at 8000, 16000 and 48000 Hz. Figures only; it never fails.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "analysis/delay_estimate.h"
#include "analysis/delay_tracker.h"
#include "synth/room.h"
#include "synth/speech_synth.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Call {
    std::vector<int16_t> far, near;
};

// A minute of far-end speech and its echo after 120 ms, repeated to the length asked.
Call MakeCall(int rate, double seconds)
{
    const std::vector<float> far = SynthesiseSpeech(rate, 60.0, Voice{115.0, 1.0, 5}, {{0.3, 28.0}, {29.0, 59.5}}, 0.6);
    const std::vector<float> echo = Echo(MakeRoom(rate, 120.0, 0.3, 9), far);
    const std::vector<float> noise = BackgroundNoise(rate, 60.0, 0.002, 3);
    Call call;
    const auto total = static_cast<size_t>(seconds * rate);
    call.far.resize(total);
    call.near.resize(total);
    for (size_t i = 0; i < total; ++i) {
        // The index wraps on the length of far, so echo and noise must be at least that long. At
        // each wrap the echo restarts with the speech, without the tail of the previous minute.
        const size_t at = i % far.size();
        call.far[i] = static_cast<int16_t>(std::lround(far[at] * 32767.0f));
        // Echo plus noise can pass full scale, and an out-of-range value would not survive the
        // cast to int16_t. Clamping first keeps the result within -32767..32767.
        call.near[i] = static_cast<int16_t>(std::lround(std::clamp(echo[at] + noise[at], -1.0f, 1.0f) * 32767.0f));
    }
    return call;
}

}  // namespace

int main()
{
    std::printf("delay estimate of a one-hour recording (windows spread over it, at most %d)\n", kMaxWindows);
    for (const int rate : {8000, 16000}) {
        // An hour at 16000 Hz is 57.6 million samples a side, built before the clock starts.
        const Call call = MakeCall(rate, 3600.0);
        const auto start = Clock::now();
        const DelayEstimate e = EstimateDelay(call.far, call.near, rate);
        // The elapsed time is computed as an argument, after EstimateDelay has returned, so
        // printing is not part of it.
        std::printf("  %5d Hz  %6.2f s   %.1f ms, confidence %.2f (%d of %d windows)\n", rate,
                    Seconds(Clock::now() - start), e.delayMs, e.confidence, e.agreeing, e.windows);
    }
    std::printf("tracker per 10 ms push over two minutes\n");
    for (const int rate : {8000, 16000, 48000}) {
        const Call call = MakeCall(rate, 120.0);
        DelayTracker tracker(rate);
        const size_t frame = static_cast<size_t>(rate / 100);
        double total = 0.0, worst = 0.0;
        size_t pushes = 0;
        // A last partial frame would be dropped. Two minutes give 12000 pushes of 10 ms at each
        // rate.
        for (size_t at = 0; at + frame <= call.far.size(); at += frame) {
            const auto start = Clock::now();
            tracker.Push(std::span(call.far).subspan(at, frame), std::span(call.near).subspan(at, frame));
            // The clock is read before the sums are updated, so the bookkeeping stays out of the
            // figure.
            const double took = Seconds(Clock::now() - start);
            total += took;
            worst = std::max(worst, took);
            ++pushes;
        }
        // The share compares the worst push with the 0.01 s that a frame lasts: 0.0005 s gives 100
        // * 0.0005 / 0.01 = 5 %.
        std::printf("  %5d Hz  mean %7.1f us, worst %7.1f us (%.1f %% of the frame); tracked %.1f ms\n", rate,
                    1e6 * total / static_cast<double>(pushes), 1e6 * worst, 100.0 * worst / 0.01,
                    tracker.Current().delayMs);
    }
    return 0;
}
