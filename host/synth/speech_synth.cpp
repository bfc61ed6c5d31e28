/*
 * Makes repeatable speech-like sound and background noise from a seed. SynthesiseSpeech fills each
 * talk window with phrases of a few syllables, which AddSyllable mixes into a shared buffer by
 * driving resonators with noise or a pulse train, and then scales the whole signal to the wanted
 * peak. One Rng passes through all of it, so adding, removing or reordering a draw changes what
 * follows for the same seed.
 */
#include "synth/speech_synth.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Vowel {
    double f1, f2, f3;
};
constexpr std::array<Vowel, 6> kVowels = {{
    {730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480}, {570, 840, 2410}, {440, 1020, 2240},
}};

// Two-pole resonator at a centre frequency and bandwidth, unity gain near the centre.
struct Resonator {
    double y1 = 0, y2 = 0, a1 = 0, a2 = 0, gain = 1;
    void Tune(double frequency, double bandwidth, int rate)
    {
        // A positive bandwidth keeps the pole radius r below 1, so the ringing dies out; 90 Hz at
        // a rate of 16000 gives about 0.982.
        const double r = std::exp(-kPi * bandwidth / rate);
        a1 = 2.0 * r * std::cos(2.0 * kPi * frequency / rate);
        a2 = -r * r;
        gain = 1.0 - r;
    }
    double Step(double x)
    {
        const double y = gain * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// One syllable: optional fricative onset, then a voiced vowel gliding toward the next vowel.
void AddSyllable(std::vector<double>& out, size_t start, size_t length, int rate, const Voice& voice, Rng& rng)
{
    const Vowel from = kVowels[rng.Next() % kVowels.size()];
    const Vowel to = kVowels[rng.Next() % kVowels.size()];
    // Centres are held below half the sample rate, beyond which a resonance would fold back: at a
    // rate of 8000 the limit is 3600 Hz.
    const double limit = 0.45 * rate;
    const double pitch = voice.pitchHz * rng.Uniform(0.85, 1.15);
    const double fricativeSeconds = rng.Uniform() < 0.4 ? rng.Uniform(0.03, 0.07) : 0.0;
    const size_t fricative = std::min(length / 3, static_cast<size_t>(fricativeSeconds * rate));
    const double fricativeCentre = std::min(limit, rng.Uniform(2500.0, 3800.0) * rate / 16000.0 + 1000.0);

    std::array<Resonator, 3> formants;
    Resonator hiss;
    hiss.Tune(fricativeCentre, 1200.0, rate);
    double phase = 0.0, glottal = 0.0;
    const size_t attack = static_cast<size_t>(0.02 * rate), release = static_cast<size_t>(0.04 * rate);
    for (size_t i = 0; i < length && start + i < out.size(); ++i) {
        const double position = static_cast<double>(i) / length;
        // Retuning costs an exponential and a cosine per formant, so the glide moves in steps of
        // 32 samples; Tune leaves y1 and y2 alone, so the ringing carries on across a step.
        if (i % 32 == 0) {
            const double f1 = (from.f1 + (to.f1 - from.f1) * position) * voice.formantScale;
            const double f2 = (from.f2 + (to.f2 - from.f2) * position) * voice.formantScale;
            const double f3 = (from.f3 + (to.f3 - from.f3) * position) * voice.formantScale;
            formants[0].Tune(std::min(f1, limit), 90.0, rate);
            formants[1].Tune(std::min(f2, limit), 110.0, rate);
            formants[2].Tune(std::min(f3, limit), 150.0, rate);
        }
        double envelope = 1.0;
        if (i < attack)
            envelope = 0.5 - 0.5 * std::cos(kPi * i / attack);
        else if (length - i < release)
            envelope = 0.5 - 0.5 * std::cos(kPi * (length - i) / release);

        double sample = 0.0;
        if (i < fricative) {
            sample = 0.6 * hiss.Step(rng.Gaussian());
        } else {
            // Pulse train with a falling contour and jitter, shaped like a glottal flow.
            const double f0 = pitch * (1.0 - 0.15 * position) * (1.0 + 0.01 * rng.Gaussian());
            // The phase counts pitch periods: an f0 of 120 Hz at a rate of 16000 adds 0.0075 a
            // sample, giving a pulse about every 133 samples. Keeping the remainder after a pulse
            // stops whole-sample timing from shifting the pitch.
            phase += f0 / rate;
            double pulse = 0.0;
            if (phase >= 1.0) {
                phase -= 1.0;
                pulse = 1.0;
            }
            glottal = 0.95 * glottal + pulse;
            const double source = glottal + 0.02 * rng.Gaussian();
            double v = 0.0;
            for (Resonator& f : formants)
                v += f.Step(source);
            sample = v;
        }
        out[start + i] += envelope * sample;
    }
}

}  // namespace

uint64_t Rng::Next()
{
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Rng::Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }

double Rng::Gaussian()
{
    // Box-Muller takes two draws for one value; the floor keeps the logarithm finite when the
    // first draw is 0.
    const double u1 = std::max(Uniform(), 1e-300), u2 = Uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

std::vector<float> SynthesiseSpeech(int rate, double seconds, const Voice& voice,
                                    const std::vector<std::pair<double, double>>& windows, double peak)
{
    const size_t total = static_cast<size_t>(std::llround(seconds * rate));
    std::vector<double> signal(total, 0.0);
    Rng rng(voice.seed);
    for (const auto& [begin, end] : windows) {
        double t = begin;
        while (t < end) {
            const int syllables = 2 + static_cast<int>(rng.Next() % 5);
            for (int s = 0; s < syllables && t < end; ++s) {
                // A syllable is cut short to end with its window, and the pause added to t
                // afterwards is at least 0.03 s, so the loops move on however short the piece.
                const double duration = std::min(rng.Uniform(0.12, 0.3), end - t);
                AddSyllable(signal, static_cast<size_t>(t * rate), static_cast<size_t>(duration * rate), rate, voice, rng);
                t += duration + rng.Uniform(0.03, 0.12);
            }
            t += rng.Uniform(0.2, 0.5);
        }
    }
    double largest = 0.0;
    for (const double s : signal)
        largest = std::max(largest, std::abs(s));
    std::vector<float> out(total);
    // With no talk at all the largest sample is 0, and a scale of 0 gives silence instead of a
    // division by zero.
    const double scale = largest > 0.0 ? peak / largest : 0.0;
    for (size_t i = 0; i < total; ++i)
        out[i] = static_cast<float>(signal[i] * scale);
    return out;
}

std::vector<float> BackgroundNoise(int rate, double seconds, double rms, uint64_t seed)
{
    const size_t total = static_cast<size_t>(std::llround(seconds * rate));
    std::vector<float> out(total);
    Rng rng(seed);
    double state = 0.0;
    // One-pole low-pass: a = 0.7 gives unit-variance input an output variance of 1 / (1 - a^2).
    const double a = 0.7, norm = std::sqrt(1.0 - a * a);
    for (size_t i = 0; i < total; ++i) {
        state = a * state + rng.Gaussian();
        out[i] = static_cast<float>(rms * norm * state);
    }
    return out;
}
