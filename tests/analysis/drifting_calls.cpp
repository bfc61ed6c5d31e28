/*
 * Builds long synthetic calls in pairs: a microphone signal whose clock drifts against the far
 * end, and a twin without drift made from the same parts. Each table row of the wanted half goes
 * to Make, which synthesises far-end speech, sends it through a room and a delay, and only then
 * resamples a copy of the echo for the drift. Talker and noise are added to both copies as they
 * are, so the pair differs in its echo alone. What is random follows from one seed per row.
 */
#include "drifting_calls.h"

#include <algorithm>
#include <cmath>

#include "audio/drift_resampler.h"
#include "policy/sample_conversion.h"
#include "synth/room.h"
#include "synth/speech_synth.h"

namespace {

// kRecipes fills these fields by position, so a field added or moved in the middle changes what
// the rows mean.
struct Recipe {
    const char* name;
    bool tuning;
    int rate;
    double ppm;
    double delayMs;
    bool doubleTalk = false;
    double laterDelayMs = 0;  // a path change at the call's middle, when not 0
};

constexpr double kSeconds = 240.0;

const Recipe kRecipes[] = {
    {"+100 ppm 16k", true, 16000, 100, 80},
    {"-50 ppm 8k double talk", true, 8000, -50, 150, true},
    {"+250 ppm 48k", true, 48000, 250, 60},
    {"-8 ppm 16k", true, 16000, -8, 120},
    {"+20 ppm 44100 path change", true, 44100, 20, 90, false, 170},
    {"-200 ppm 16k double talk path change", true, 16000, -200, 220, true, 160},
    {"0 ppm 16k double talk", true, 16000, 0, 100, true},
    {"0 ppm 8k", true, 8000, 0, 40},
    {"-300 ppm 16k double talk", false, 16000, -300, 260, true},
    {"+5 ppm 8k", false, 8000, 5, 70},
    {"+150 ppm 48k path change", false, 48000, 150, 50, false, 130},
    {"-120 ppm 22050", false, 22050, -120, 180},
    {"+200 ppm 8k double talk path change", false, 8000, 200, 100, true, 60},
    {"-25 ppm 32000", false, 32000, -25, 110},
    {"0 ppm 48k path change", false, 48000, 0, 90, false, 200},
    {"0 ppm 12000 double talk", false, 12000, 0, 140, true},
};

// Talk spurts of 2.5..5 s with pauses of 0.5..2 s between them.
std::vector<std::pair<double, double>> Spurts(double seconds, uint64_t seed, double talk, double pause)
{
    Rng rng(seed);
    std::vector<std::pair<double, double>> spurts;
    // A spurt starts before seconds - 1 and is cut at seconds - 0.5, so its end lies after its
    // start. The local talker passes 4 and 16 here, which gives 2..4 s of speech and pauses of
    // 4..16 s.
    for (double t = rng.Uniform(0.2, pause); t < seconds - 1.0;) {
        const double end = std::min(seconds - 0.5, t + rng.Uniform(talk / 2, talk));
        spurts.push_back({t, end});
        t = end + rng.Uniform(pause / 4, pause);
    }
    return spurts;
}

std::vector<float> Delayed(std::span<const float> x, double delayMs, int rate)
{
    const size_t d = static_cast<size_t>(std::lround(delayMs * rate / 1000.0));
    std::vector<float> y(x.size(), 0.0f);
    for (size_t i = d; i < x.size(); ++i)
        y[i] = x[i - d];
    return y;
}

std::vector<int16_t> Pcm(std::span<const float> x)
{
    std::vector<int16_t> y(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        y[i] = ToSample(x[i]);
    return y;
}

DriftingCall Make(const Recipe& r, uint64_t seed)
{
    const int rate = r.rate;
    const std::vector<float> far = SynthesiseSpeech(rate, kSeconds, Voice{110.0 + 5.0 * (seed % 7), 1.0, seed},
                                                    Spurts(kSeconds, seed + 1, 5.0, 2.0), 0.6);
    const Room room = MakeRoom(rate, 0.0, 0.3, seed + 2);
    const std::vector<float> path = Echo(room, far);
    std::vector<float> echo = Delayed(path, r.delayMs, rate);
    if (r.laterDelayMs > 0) {
        const std::vector<float> after = Delayed(path, r.laterDelayMs, rate);
        for (size_t i = echo.size() / 2; i < echo.size(); ++i)
            echo[i] = after[i];
    }
    // The microphone's clock: the echo as it samples it, later and later when it runs fast.
    std::vector<float> drifting = r.ppm == 0 ? echo : ResampleByRatio(echo, DriftRatio(r.ppm));
    // A drift of 100 ppm adds up to 24 ms over 240 s, or 384 samples at 16000 Hz. The resampled
    // echo is padded or cut to the far end's length because the sums below index all parts alike.
    // At 0 ppm the resampler is skipped, and near equals its twin sample for sample.
    drifting.resize(far.size(), 0.0f);

    std::vector<float> talker(far.size(), 0.0f);
    if (r.doubleTalk)
        talker = SynthesiseSpeech(rate, kSeconds, Voice{210.0, 1.15, seed + 3}, Spurts(kSeconds, seed + 4, 4.0, 16.0),
                                  0.4);
    const std::vector<float> noise = BackgroundNoise(rate, kSeconds, 3e-4, seed + 5);
    std::vector<float> near(far.size()), sameClock(far.size());
    for (size_t i = 0; i < far.size(); ++i) {
        near[i] = drifting[i] + talker[i] + noise[i];
        sameClock[i] = echo[i] + talker[i] + noise[i];
    }

    DriftingCall call;
    call.name = r.name;
    call.tuning = r.tuning;
    call.inputRate = rate;
    call.ppm = r.ppm;
    call.delayMs = r.delayMs;
    call.laterDelayMs = r.laterDelayMs;
    call.seconds = kSeconds;
    call.far = Pcm(far);
    call.near = Pcm(near);
    call.sameClockNear = Pcm(sameClock);
    const size_t frame = static_cast<size_t>(rate / 100);
    call.farOnly.assign(far.size() / frame, 0);
    for (size_t f = 0; f < call.farOnly.size(); ++f) {
        double e = 0.0, t = 0.0, e2 = 0.0;
        for (size_t i = f * frame; i < (f + 1) * frame; ++i) {
            e += static_cast<double>(drifting[i]) * drifting[i];
            e2 += static_cast<double>(echo[i]) * echo[i];
            t += static_cast<double>(talker[i]) * talker[i];
        }
        // Echo well above the noise in both twins, and no local talker.
        const double floor = 100.0 * 9e-8 * static_cast<double>(frame);
        // 9e-8 is the square of the 3e-4 given to BackgroundNoise, so a frame of 160 samples needs
        // an energy above 1.44e-3 in both echoes. One set of marks then serves both recordings.
        call.farOnly[f] = e > floor && e2 > floor && t == 0.0 ? 1 : 0;
    }
    return call;
}

}  // namespace

std::vector<DriftingCall> MakeDriftingCalls(bool tuning)
{
    std::vector<DriftingCall> calls;
    uint64_t seed = 700;
    for (const Recipe& recipe : kRecipes) {
        // The seed moves on for rows of the other half too, so a row keeps its samples whichever
        // half is asked for: the first has 710, the ninth 790. Make uses seed to seed + 5, and
        // steps of 10 keep the rows apart.
        seed += 10;
        if (recipe.tuning == tuning)
            calls.push_back(Make(recipe, seed));
    }
    return calls;
}
