/*
 * Generates the signals the tests are built from, as float samples with full scale 1.0. Levels are
 * given in dBm0 and converted by Dbm0ToRms, which Talk, Tones and Noise use to scale what they
 * make. Gate and Add then cut and mix signals, and RoomEcho turns a far end into its echo. Random
 * content depends on a seed that the caller passes in.
 */
#include "conformance/signals.h"

#include <algorithm>
#include <cmath>

#include "synth/room.h"
#include "synth/speech_synth.h"

namespace conformance {

namespace {
constexpr double kPi = 3.14159265358979323846;

double ActiveSpeechRms(std::span<const float> signal, int rate)
{
    const size_t length = static_cast<size_t>(rate / 100);
    std::vector<double> frames;
    for (size_t start = 0; start + length <= signal.size(); start += length) {
        double sum = 0.0;
        for (size_t i = 0; i < length; ++i)
            sum += static_cast<double>(signal[start + i]) * signal[start + i];
        frames.push_back(sum / length);
    }
    const double loudest = frames.empty() ? 0.0 : *std::max_element(frames.begin(), frames.end());
    double sum = 0.0;
    size_t count = 0;
    // 10^-1.4 is about 0.04, which is 14 dB down in power: with a loudest frame of 1.0, a frame of
    // 0.05 counts and one of 0.03 does not. The strict comparison leaves a silent signal with no
    // frames at all, hence the zero returned below.
    for (const double p : frames)
        if (p > loudest * std::pow(10.0, -1.4)) {
            sum += p;
            ++count;
        }
    return count == 0 ? 0.0 : std::sqrt(sum / count);
}
}  // namespace

// A full-scale sine has an RMS of 1/sqrt(2) and stands at 3.14 dBm0, so 0 dBm0 gives 0.6966 *
// 0.7071 = 0.4926.
double Dbm0ToRms(double dbm0) { return std::pow(10.0, (dbm0 - kFullScaleSineDbm0) / 20.0) / std::sqrt(2.0); }

double RmsToDbm0(double rms)
{
    return rms > 0.0 ? 20.0 * std::log10(rms * std::sqrt(2.0)) + kFullScaleSineDbm0 : -200.0;
}

double PowerToDbm0(double meanSquare) { return meanSquare > 0.0 ? RmsToDbm0(std::sqrt(meanSquare)) : -200.0; }

std::vector<float> Talk(int rate, double seconds, const Windows& windows, double dbm0, uint64_t seed, bool high)
{
    const Voice voice = high ? Voice{210.0, 1.15, seed} : Voice{115.0, 1.0, seed};
    std::vector<float> talk = SynthesiseSpeech(rate, seconds, voice, windows, 0.5);
    const double rms = ActiveSpeechRms(talk, rate);
    // A signal without active frames stays silent instead of being scaled by a division by zero.
    const double scale = rms > 0.0 ? Dbm0ToRms(dbm0) / rms : 0.0;
    for (float& s : talk)
        s = static_cast<float>(s * scale);
    return talk;
}

std::vector<float> Tones(int rate, double seconds, std::span<const double> hz, double dbm0, double start, double end)
{
    const size_t total = static_cast<size_t>(std::llround(seconds * rate));
    std::vector<float> out(total, 0.0f);
    // The level holds for each sine on its own; the sum of several is louder and can exceed full
    // scale.
    const double amplitude = Dbm0ToRms(dbm0) * std::sqrt(2.0);
    const size_t first = static_cast<size_t>(start * rate), last = std::min(total, static_cast<size_t>(end * rate));
    for (size_t n = first; n < last; ++n) {
        double sum = 0.0;
        // The phase counts from the first sounding sample, so each sine begins at zero without a
        // jump.
        for (const double f : hz)
            sum += std::sin(2.0 * kPi * f * static_cast<double>(n - first) / rate);
        out[n] = static_cast<float>(amplitude * sum);
    }
    return out;
}

std::vector<float> Noise(int rate, double seconds, double dbm0, double colour, uint64_t seed)
{
    const size_t total = static_cast<size_t>(std::llround(seconds * rate));
    std::vector<float> out(total);
    Rng rng(seed);
    // Feeding a one-pole filter raises the variance by 1 / (1 - colour^2); this factor undoes it.
    // For colour 0.9 it is sqrt(0.19), about 0.44. The colour must stay below 1 in magnitude.
    const double norm = std::sqrt(1.0 - colour * colour) * Dbm0ToRms(dbm0);
    double state = 0.0;
    for (size_t i = 0; i < total; ++i) {
        state = colour * state + rng.Gaussian();
        out[i] = static_cast<float>(norm * state);
    }
    return out;
}

std::vector<float> RoomEcho(int rate, std::span<const float> far, double delayMs, double gain, uint64_t seed)
{
    return Echo(MakeRoom(rate, delayMs, gain, seed), far);
}

std::vector<float> Gate(std::span<const float> signal, int rate, double start, double end)
{
    std::vector<float> out(signal.begin(), signal.end());
    // Negative times become zero before the conversion, since a negative double has no defined
    // value as size_t.
    const size_t first = static_cast<size_t>(std::max(0.0, start) * rate);
    const size_t last = std::min(out.size(), static_cast<size_t>(std::max(0.0, end) * rate));
    for (size_t i = 0; i < out.size(); ++i)
        if (i < first || i >= last)
            out[i] = 0.0f;
    return out;
}

std::vector<float> Add(std::span<const float> a, std::span<const float> b)
{
    // The result is as long as the longer input; the shorter one counts as silence after its end.
    std::vector<float> out(std::max(a.size(), b.size()), 0.0f);
    for (size_t i = 0; i < a.size(); ++i)
        out[i] += a[i];
    for (size_t i = 0; i < b.size(); ++i)
        out[i] += b[i];
    return out;
}

}  // namespace conformance
