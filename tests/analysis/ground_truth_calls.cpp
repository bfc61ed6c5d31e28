#include "ground_truth_calls.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "audio/frame_source.h"
#include "policy/processing_rate.h"
#include "synth/room.h"
#include "audio/resampler.h"
#include "synth/speech_synth.h"

namespace {

enum class Source { Speech, Music, Noise, Tone };
enum class Codec { None, MuLaw, ALaw };
enum class RoomKind { Small, Hall };

struct CallRecipe {
    const char* name;
    int inputRate;
    double delayMs;
    Source source = Source::Speech;
    double bandHz = 0;  // far end low-passed here (0: full band)
    Codec codec = Codec::None;
    RoomKind room = RoomKind::Small;
    double echoToNoiseDb = 40;  // echo over the microphone's own background
    bool commonNoise = false;   // hum and converter noise in both recordings
    bool doubleTalk = false;
    double laterDelayMs = 0;    // a path change, when not 0
    double changeSeconds = 0;
    double talkerPeak = 0.5;    // with double talk
};

constexpr double kSeconds = 16.0;

const CallRecipe kRecipes[] = {
    {"speech 16k 40ms", 16000, 40},
    {"speech 8k 10ms", 8000, 10},
    {"speech 16k 1000ms", 16000, 1000},
    {"3.4k band 11025 120ms", 11025, 120, Source::Speech, 3400},
    {"speech 12000 250ms", 12000, 250},
    {"3.4k band 22050 175ms", 22050, 175, Source::Speech, 3400},
    {"7k band 44100 60ms", 44100, 60, Source::Speech, 7000},
    {"music 48k 300ms", 48000, 300, Source::Music},
    {"mu-law 3.4k 32000 500ms", 32000, 500, Source::Speech, 3400, Codec::MuLaw},
    {"A-law 24000 90ms", 24000, 90, Source::Speech, 0, Codec::ALaw},
    {"mu-law 3.4k 8k 10ms", 8000, 10, Source::Speech, 3400, Codec::MuLaw},
    {"hall 16k 175.8ms", 16000, 175.8, Source::Speech, 0, Codec::None, RoomKind::Hall},
    {"hall music 48k 80ms", 48000, 80, Source::Music, 0, Codec::None, RoomKind::Hall},
    {"hall 16k 900ms", 16000, 900, Source::Speech, 0, Codec::None, RoomKind::Hall},
    {"noise 10dB 16k 150ms", 16000, 150, Source::Speech, 0, Codec::None, RoomKind::Small, 10},
    {"noise 0dB 8k 200ms", 8000, 200, Source::Speech, 0, Codec::None, RoomKind::Small, 0},
    {"noise 10dB 12000 1000ms", 12000, 1000, Source::Speech, 0, Codec::None, RoomKind::Small, 10},
    {"common noise 16k 70ms", 16000, 70, Source::Speech, 0, Codec::None, RoomKind::Small, 40, true},
    {"common noise 3.4k 44100 130ms", 44100, 130, Source::Speech, 3400, Codec::None, RoomKind::Small, 30, true},
    {"double talk 16k 110ms", 16000, 110, Source::Speech, 0, Codec::None, RoomKind::Small, 40, false, true},
    {"double talk 8k 350ms", 8000, 350, Source::Speech, 0, Codec::None, RoomKind::Small, 30, false, true},
    {"quiet double talk 16k 120ms", 16000, 120, Source::Speech, 0, Codec::None, RoomKind::Small, 30, false, true, 0, 0, 0.08},
    {"quiet double talk 8k 45ms", 8000, 45, Source::Speech, 0, Codec::None, RoomKind::Small, 20, false, true, 0, 0, 0.15},
    {"noise far end 16k 60ms", 16000, 60, Source::Noise},
    {"tone far end 8k 30ms", 8000, 30, Source::Tone},
    {"path change 16k 80->160ms", 16000, 80, Source::Speech, 0, Codec::None, RoomKind::Small, 40, false, false, 160, 10.0},
    {"path change 22050 200->120ms", 22050, 200, Source::Speech, 0, Codec::None, RoomKind::Small, 40, false, true, 120, 6.0},
};

// Linear convolution through one large transform.
std::vector<float> Convolve(const std::vector<float>& signal, const std::vector<double>& response)
{
    size_t size = 1;
    while (size < signal.size() + response.size())
        size <<= 1;
    const size_t bins = size / 2 + 1;
    std::vector<double> a(size, 0.0), b(size, 0.0);
    std::copy(signal.begin(), signal.end(), a.begin());
    std::copy(response.begin(), response.end(), b.begin());
    std::vector<std::complex<double>> A(bins), B(bins);
    auto* fa = reinterpret_cast<fftw_complex*>(A.data());
    auto* fb = reinterpret_cast<fftw_complex*>(B.data());
    fftw_plan pa = fftw_plan_dft_r2c_1d(static_cast<int>(size), a.data(), fa, FFTW_ESTIMATE);
    fftw_plan pb = fftw_plan_dft_r2c_1d(static_cast<int>(size), b.data(), fb, FFTW_ESTIMATE);
    fftw_execute(pa);
    fftw_execute(pb);
    for (size_t k = 0; k < bins; ++k)
        A[k] *= B[k] / static_cast<double>(size);
    fftw_plan inverse = fftw_plan_dft_c2r_1d(static_cast<int>(size), fa, a.data(), FFTW_ESTIMATE);
    fftw_execute(inverse);
    fftw_destroy_plan(pa);
    fftw_destroy_plan(pb);
    fftw_destroy_plan(inverse);
    return std::vector<float>(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(signal.size()));
}

// Windowed-sinc low-pass, 8 ms long.
std::vector<float> LowPass(const std::vector<float>& x, int rate, double cutoffHz)
{
    const int half = rate / 250;
    std::vector<double> h(2 * half + 1);
    const double fc = cutoffHz / rate;
    for (int n = -half; n <= half; ++n) {
        const double sinc = n == 0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * n) / (std::numbers::pi * n);
        const double window = 0.42 + 0.5 * std::cos(std::numbers::pi * n / half) + 0.08 * std::cos(2.0 * std::numbers::pi * n / half);
        h[static_cast<size_t>(n + half)] = sinc * window;
    }
    std::vector<float> y = Convolve(x, h);
    // Take out the filter's own delay, so that far end and echo keep the stated delay.
    std::rotate(y.begin(), y.begin() + half, y.end());
    std::fill(y.end() - half, y.end(), 0.0f);
    return y;
}

// Logarithmic companding to 8 bits and back, as a telephone codec does.
std::vector<float> Companded(const std::vector<float>& x, Codec codec)
{
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const double v = std::clamp<double>(std::abs(x[i]), 0.0, 1.0);
        double c;
        if (codec == Codec::MuLaw) {
            c = std::log1p(255.0 * v) / std::log1p(255.0);
        } else {
            constexpr double A = 87.6;
            c = v < 1.0 / A ? A * v / (1.0 + std::log(A)) : (1.0 + std::log(A * v)) / (1.0 + std::log(A));
        }
        c = std::round(c * 127.0) / 127.0;
        double back;
        if (codec == Codec::MuLaw) {
            back = std::expm1(c * std::log1p(255.0)) / 255.0;
        } else {
            constexpr double A = 87.6;
            const double t = c * (1.0 + std::log(A));
            back = c < 1.0 / (1.0 + std::log(A)) ? t / A : std::exp(t - 1.0) / A;
        }
        y[i] = static_cast<float>(std::copysign(back, x[i]));
    }
    return y;
}

// Chords of harmonic tones changing every 0.4 s, with a soft attack on each, over a beat of
// short noise bursts (a drum) on every other note.
std::vector<float> Music(int rate, double seconds, uint64_t seed)
{
    Rng rng(seed);
    Rng drum(seed + 1);
    std::vector<float> x(static_cast<size_t>(seconds * rate));
    const size_t note = static_cast<size_t>(0.4 * rate);
    std::vector<double> pitches(3);
    for (size_t i = 0; i < x.size(); ++i) {
        if (i % note == 0)
            for (double& p : pitches)
                p = 110.0 * std::pow(2.0, std::floor(rng.Uniform(0.0, 30.0)) / 12.0);
        const double t = static_cast<double>(i) / rate;
        const double envelope = std::min(1.0, static_cast<double>(i % note) / (0.02 * rate)) * 0.12;
        double s = 0.0;
        for (const double p : pitches)
            for (int h = 1; h <= 6; ++h)
                if (p * h < 0.45 * rate)
                    s += std::sin(2.0 * std::numbers::pi * p * h * t) / h;
        const double sinceBeat = static_cast<double>(i % (2 * note)) / rate;
        const double hit = 0.15 * drum.Gaussian() * std::exp(-sinceBeat / 0.03);
        x[i] = static_cast<float>(envelope * s + hit);
    }
    return x;
}

// A steady 440 Hz tone with two overtones: a far end that never pauses.
std::vector<float> Tone(int rate, double seconds)
{
    std::vector<float> x(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        x[i] = static_cast<float>(0.2 * std::sin(2.0 * std::numbers::pi * 440.0 * t) +
                                  0.08 * std::sin(2.0 * std::numbers::pi * 1320.0 * t + 0.3) +
                                  0.04 * std::sin(2.0 * std::numbers::pi * 2200.0 * t + 1.1));
    }
    return x;
}

std::vector<double> Response(int rate, RoomKind kind, uint64_t seed)
{
    if (kind == RoomKind::Small) {
        const Room room = MakeRoom(rate, 0.0, 0.3, seed);
        return room.response;
    }
    // A hall: the direct sound, then a dense tail from 5 ms on decaying by 60 dB in 0.9 s.
    Rng rng(seed);
    std::vector<double> h(static_cast<size_t>(0.9 * rate), 0.0);
    h[0] = 0.3;
    const double tau = 0.9 / 6.9;
    for (size_t i = static_cast<size_t>(0.005 * rate); i < h.size(); ++i)
        h[i] = 0.3 * 0.12 * rng.Gaussian() * std::exp(-static_cast<double>(i) / rate / tau);
    return h;
}

std::vector<float> Delayed(const std::vector<float>& x, double delayMs, int rate)
{
    const size_t d = static_cast<size_t>(std::lround(delayMs * rate / 1000.0));
    std::vector<float> y(x.size(), 0.0f);
    for (size_t i = d; i < x.size(); ++i)
        y[i] = x[i - d];
    return y;
}

std::vector<float> ToRate(const std::vector<float>& x, int from, int to) { return ResampleWhole(x, from, to); }

std::vector<int16_t> Pcm(const std::vector<float>& x)
{
    std::vector<int16_t> y(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        y[i] = ToSample(x[i]);
    return y;
}

double Rms(const std::vector<float>& x)
{
    double sum = 0.0;
    for (const float v : x)
        sum += static_cast<double>(v) * v;
    return std::sqrt(sum / std::max<size_t>(x.size(), 1));
}

GroundTruthCall Make(const CallRecipe& s, uint64_t seed)
{
    const int rate = s.inputRate;
    std::vector<float> far;
    if (s.source == Source::Speech)
        far = SynthesiseSpeech(rate, kSeconds, Voice{105.0 + 10.0 * (seed % 5), 1.0, seed},
                               {{0.3, 4.6}, {5.3, 9.7}, {10.3, 15.7}}, 0.7);
    else if (s.source == Source::Music)
        far = Music(rate, kSeconds, seed);
    else if (s.source == Source::Noise)
        far = BackgroundNoise(rate, kSeconds, 0.08, seed);
    else
        far = Tone(rate, kSeconds);
    if (s.bandHz > 0)
        far = LowPass(far, rate, s.bandHz);
    if (s.codec != Codec::None)
        far = Companded(far, s.codec);

    const std::vector<float> path = Convolve(far, Response(rate, s.room, seed + 1));
    std::vector<float> echo = Delayed(path, s.delayMs, rate);
    if (s.laterDelayMs > 0) {
        // The first path until the change, the second after it.
        const std::vector<float> after = Delayed(path, s.laterDelayMs, rate);
        for (size_t i = static_cast<size_t>(s.changeSeconds * rate); i < echo.size(); ++i)
            echo[i] = after[i];
    }
    std::vector<float> talker(far.size(), 0.0f);
    if (s.doubleTalk)
        talker = SynthesiseSpeech(rate, kSeconds, Voice{205.0, 1.15, seed + 7}, {{3.0, 6.5}, {9.0, 12.5}}, s.talkerPeak);
    const double echoRms = Rms(echo);
    std::vector<float> near(far.size());
    const std::vector<float> noise =
        BackgroundNoise(rate, kSeconds, std::max(echoRms * std::pow(10.0, -s.echoToNoiseDb / 20.0), 1e-5), seed + 3);
    for (size_t i = 0; i < near.size(); ++i)
        near[i] = echo[i] + talker[i] + noise[i];
    if (s.commonNoise) {
        // Mains hum with odd harmonics and converter hiss, the same in both recordings.
        const std::vector<float> hiss = BackgroundNoise(rate, kSeconds, 0.0008, seed + 5);
        for (size_t i = 0; i < near.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            double hum = 0.0;
            for (int h = 1; h <= 7; h += 2)
                hum += 0.002 / h * std::sin(2.0 * std::numbers::pi * 50.0 * h * t);
            const auto common = static_cast<float>(hum + hiss[i]);
            far[i] += common;
            near[i] += common;
        }
    }

    GroundTruthCall call;
    call.name = s.name;
    call.inputRate = rate;
    call.rate = ProcessingRate(rate);
    call.periodic = s.source == Source::Tone;
    call.delayMs = s.laterDelayMs > 0 && s.changeSeconds < kSeconds / 2 ? s.laterDelayMs : s.delayMs;
    if (s.laterDelayMs > 0) {
        call.firstDelayMs = s.delayMs;
        call.laterDelayMs = s.laterDelayMs;
        call.changeSeconds = s.changeSeconds;
    }
    call.far = Pcm(ToRate(far, rate, call.rate));
    call.near = Pcm(ToRate(near, rate, call.rate));
    call.echo = ToRate(echo, rate, call.rate);
    call.talker = ToRate(talker, rate, call.rate);
    const size_t length = std::min({call.far.size(), call.near.size(), call.echo.size(), call.talker.size()});
    call.far.resize(length);
    call.near.resize(length);
    call.echo.resize(length);
    call.talker.resize(length);
    return call;
}

}  // namespace

std::vector<GroundTruthCall> MakeGroundTruthCalls(const std::vector<std::string>& names)
{
    std::vector<GroundTruthCall> calls;
    uint64_t seed = 100;
    for (const CallRecipe& recipe : kRecipes) {
        seed += 10;
        if (!names.empty() && std::find(names.begin(), names.end(), recipe.name) == names.end())
            continue;
        calls.push_back(Make(recipe, seed));
    }
    return calls;
}
