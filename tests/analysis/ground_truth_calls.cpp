/*
 * Generates short calls together with the truth about them: the echo, the local talker and the
 * delay that went into the microphone signal. Two recipe sets are joined into one list, and Make
 * turns each wanted recipe into signals at the input rate. The far end is shaped first, then
 * convolved with a room and delayed to give the echo; talker and noise follow, then clipping.
 * Conversion to the processing rate comes last, so the parts handed out passed through the same
 * steps of level and rate as the microphone. Seeds depend on a recipe's place in the list, not on
 * which calls are asked for.
 */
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

// The room's own echo return loss, untouched.
constexpr double kRoomLoss = 1000.0;

// The first set fills these fields by position, so their order must stay; new ones belong at the
// end. A value of 0 mostly means that a feature is off, but erlDb needs kRoomLoss for that, since
// 0 dB is a loss that a recipe uses.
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
    // Past the first set: the rest of the recipe.
    double erlDb = kRoomLoss;  // far end over echo, when not the room's own
    double talkShare = 0;  // double talk over this share of the call (0: the two stretches)
    double clipGainDb = 0;  // the microphone driven this far past its level, then clipped
    double rt60 = 0.9;  // of a hall
    double givenDelayMs = 0;  // a delay given by hand, when not 0
    bool noEcho = false;  // the microphone holds no echo of the far end
    bool heldOut = false;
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

// Recipe builders for the second set: each changes one or two things of a plain speech call.
CallRecipe Plain(const char* name, int rate, double delayMs, bool heldOut)
{
    CallRecipe r{name, rate, delayMs};
    r.heldOut = heldOut;
    return r;
}

// The recipe is taken by value, so the change works on a copy and the result can be passed to
// another With. In a nested call the inner change is applied first.
template <typename F>
CallRecipe With(CallRecipe r, F change)
{
    change(r);
    return r;
}

// The second set, split in two: constants of the figures are chosen on the tuning half only,
// and the held-out half tells how they do on calls nobody chose them on.
std::vector<CallRecipe> SecondSet()
{
    // The outer lambda takes the figure and returns the change itself. The inner one captures by
    // value, because the parameter is gone by the time With calls it.
    const auto hall = [](double rt60) {
        return [rt60](CallRecipe& r) {
            r.room = RoomKind::Hall;
            r.rt60 = rt60;
        };
    };
    const auto erl = [](double db) { return [db](CallRecipe& r) { r.erlDb = db; }; };
    const auto clip = [](double db) { return [db](CallRecipe& r) { r.clipGainDb = db; }; };
    const auto talk = [](double share, double peak) {
        return [share, peak](CallRecipe& r) {
            r.doubleTalk = true;
            r.talkShare = share;
            r.talkerPeak = peak;
        };
    };
    const auto given = [](double ms) { return [ms](CallRecipe& r) { r.givenDelayMs = ms; }; };
    // This is already a change, not a maker of one, so the list passes it without calling it. A
    // share of 0.9 puts the talker at 0.4..7.6 s and 8.4..15.6 s, leaving a microphone that is
    // busy but holds nothing of the far end.
    const auto noEcho = [](CallRecipe& r) {
        r.noEcho = true;
        r.doubleTalk = true;
        r.talkShare = 0.9;
    };
    const auto band = [](double hz, Codec codec) {
        return [hz, codec](CallRecipe& r) {
            r.bandHz = hz;
            r.codec = codec;
        };
    };
    const auto noise = [](double db) { return [db](CallRecipe& r) { r.echoToNoiseDb = db; }; };
    const auto change = [](double later, double at) {
        return [later, at](CallRecipe& r) {
            r.laterDelayMs = later;
            r.changeSeconds = at;
        };
    };
    return {
        // Tuning half.
        With(Plain("hall rt60 0.8 16k 240ms", 16000, 240, false), hall(0.8)),
        With(Plain("ERL 20dB 16k 70ms", 16000, 70, false), erl(20)),
        With(Plain("ERL -5dB 8k 140ms", 8000, 140, false), erl(-5)),
        With(Plain("clipped 16k 130ms", 16000, 130, false), clip(12)),
        With(Plain("double talk 40% 16k 95ms", 16000, 95, false), talk(0.4, 0.5)),
        With(Plain("wrong delay 16k 150ms given 350", 16000, 150, false), given(350)),
        With(Plain("speech 48k 33ms", 48000, 33, false), noise(30)),
        With(Plain("no echo talker 16k", 16000, 120, false), noEcho),
        With(Plain("no echo talker 8k", 8000, 60, false), noEcho),
        // Held-out half.
        Plain("speech 16k 65ms", 16000, 65, true),
        Plain("speech 8k 12ms", 8000, 12, true),
        Plain("speech 48k 720ms", 48000, 720, true),
        With(Plain("3.4k band 8k 160ms", 8000, 160, true), band(3400, Codec::None)),
        With(Plain("mu-law 3.4k 16k 85ms", 16000, 85, true), band(3400, Codec::MuLaw)),
        With(Plain("A-law 3.4k 8k 230ms", 8000, 230, true), band(3400, Codec::ALaw)),
        With(Plain("hall rt60 0.8 16k 130ms", 16000, 130, true), hall(0.8)),
        With(Plain("hall rt60 0.8 48k 410ms", 48000, 410, true), hall(0.8)),
        With(Plain("hall rt60 0.5 8k 55ms", 8000, 55, true), hall(0.5)),
        With(Plain("ERL 15dB 16k 210ms", 16000, 210, true), erl(15)),
        With(Plain("ERL 0dB 16k 48ms", 16000, 48, true), erl(0)),
        With(Plain("ERL -5dB 16k 100ms", 16000, 100, true), erl(-5)),
        With(Plain("clipped 8k 75ms", 8000, 75, true), clip(10)),
        With(Plain("clipped 48k 300ms", 48000, 300, true), clip(14)),
        With(Plain("double talk 25% 16k 140ms", 16000, 140, true), talk(0.25, 0.5)),
        With(Plain("double talk 40% 8k 60ms", 8000, 60, true), talk(0.4, 0.4)),
        With(Plain("quiet double talk 40% 16k 190ms", 16000, 190, true), talk(0.4, 0.1)),
        With(Plain("noise 5dB 16k 90ms", 16000, 90, true), noise(5)),
        With(With(Plain("hall double talk 16k 170ms", 16000, 170, true), hall(0.8)), talk(0.3, 0.4)),
        With(Plain("path change 16k 60->220ms", 16000, 60, true), change(220, 7.0)),
        With(Plain("path change 8k 300->180ms", 8000, 300, true), change(180, 5.0)),
        With(Plain("wrong delay 16k 150ms given 350", 16000, 150, true), given(350)),
        With(Plain("wrong delay 8k 400ms given 250", 8000, 400, true), given(250)),
        With(Plain("no echo talker 48k", 48000, 90, true), noEcho),
        With(With(Plain("no echo talker noise 16k", 16000, 90, true), noEcho), noise(10)),
    };
}

// Linear convolution through one large transform.
std::vector<float> Convolve(const std::vector<float>& signal, const std::vector<double>& response)
{
    // The transform is circular: a size below signal + response - 1 would fold the tail back onto
    // the start. The next power of two leaves room for it. 256000 samples with a response of 14400
    // need 270400 and get 524288.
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
    // FFTW_ESTIMATE plans without touching the arrays, which is why they can be filled beforehand.
    // A measuring plan would overwrite them.
    fftw_plan pa = fftw_plan_dft_r2c_1d(static_cast<int>(size), a.data(), fa, FFTW_ESTIMATE);
    fftw_plan pb = fftw_plan_dft_r2c_1d(static_cast<int>(size), b.data(), fb, FFTW_ESTIMATE);
    fftw_execute(pa);
    fftw_execute(pb);
    // FFTW does not normalise, so a forward and an inverse transform together multiply by size;
    // the division here takes that out.
    for (size_t k = 0; k < bins; ++k)
        A[k] *= B[k] / static_cast<double>(size);
    fftw_plan inverse = fftw_plan_dft_c2r_1d(static_cast<int>(size), fa, a.data(), FFTW_ESTIMATE);
    fftw_execute(inverse);
    fftw_destroy_plan(pa);
    fftw_destroy_plan(pb);
    fftw_destroy_plan(inverse);
    // The tail past the signal's end is dropped, so that the result has the input's length and
    // later sums can index both alike.
    return std::vector<float>(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(signal.size()));
}

// Windowed-sinc low-pass, 8 ms long.
std::vector<float> LowPass(const std::vector<float>& x, int rate, double cutoffHz)
{
    // Half the length is 4 ms: at 16000 Hz this is 64 samples, and the filter has 129
    // coefficients.
    const int half = rate / 250;
    std::vector<double> h(2 * half + 1);
    const double fc = cutoffHz / rate;
    for (int n = -half; n <= half; ++n) {
        // At n = 0 the quotient would be 0 / 0; its limit is 2 * fc.
        const double sinc = n == 0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * n) / (std::numbers::pi * n);
        const double window = 0.42 + 0.5 * std::cos(std::numbers::pi * n / half) + 0.08 * std::cos(2.0 * std::numbers::pi * n / half);
        h[static_cast<size_t>(n + half)] = sinc * window;
    }
    std::vector<float> y = Convolve(x, h);
    // Take out the filter's own delay, so that far end and echo keep the stated delay.
    std::rotate(y.begin(), y.begin() + half, y.end());
    // After the rotation the last samples are the filter's run-in from the start of the signal.
    // They are silenced so that they do not appear at the end.
    std::fill(y.end() - half, y.end(), 0.0f);
    return y;
}

// Logarithmic companding to 8 bits and back, as a telephone codec does.
std::vector<float> Companded(const std::vector<float>& x, Codec codec)
{
    // Only the magnitude is companded, and the sign is put back at the end. With mu-law, 0.1
    // becomes 0.591, which rounds to 75 / 127 and comes back as about 0.0998. Whatever is not
    // mu-law is treated as A-law, so the caller must keep Codec::None out.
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
            // The curve is linear below 1 / A and logarithmic above. Its compressed value at that
            // joint is 1 / (1 + ln A), about 0.183, which is where the inverse has to change
            // branch too.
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
    // The drum draws once per sample and the chords three times per note. Separate generators keep
    // the pitches the same at any rate, however many samples a note has.
    Rng rng(seed);
    Rng drum(seed + 1);
    std::vector<float> x(static_cast<size_t>(seconds * rate));
    const size_t note = static_cast<size_t>(0.4 * rate);
    std::vector<double> pitches(3);
    for (size_t i = 0; i < x.size(); ++i) {
        // This holds at i = 0, so the pitches are set before their first use. Each is a whole
        // number of semitones from 0 to 29 above 110 Hz, at most about 587 Hz.
        if (i % note == 0)
            for (double& p : pitches)
                p = 110.0 * std::pow(2.0, std::floor(rng.Uniform(0.0, 30.0)) / 12.0);
        const double t = static_cast<double>(i) / rate;
        // The level starts from 0 at each note and reaches 0.12 after 20 ms, so a new chord does
        // not enter with a jump.
        const double envelope = std::min(1.0, static_cast<double>(i % note) / (0.02 * rate)) * 0.12;
        double s = 0.0;
        for (const double p : pitches)
            for (int h = 1; h <= 6; ++h)
                if (p * h < 0.45 * rate)
                    s += std::sin(2.0 * std::numbers::pi * p * h * t) / h;
        // The count restarts every two notes, so a burst falls every 0.8 s and is down to 37%
        // after 30 ms.
        const double sinceBeat = static_cast<double>(i % (2 * note)) / rate;
        const double hit = 0.15 * drum.Gaussian() * std::exp(-sinceBeat / 0.03);
        x[i] = static_cast<float>(envelope * s + hit);
    }
    return x;
}

// A steady 440 Hz tone with two overtones: a far end that never pauses.
std::vector<float> Tone(int rate, double seconds)
{
    // The overtones are the third and fifth multiples of 440 Hz, so the whole wave repeats every
    // 2.27 ms, and delays that differ by a multiple of that look alike. Make marks such a call as
    // periodic.
    std::vector<float> x(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        x[i] = static_cast<float>(0.2 * std::sin(2.0 * std::numbers::pi * 440.0 * t) +
                                  0.08 * std::sin(2.0 * std::numbers::pi * 1320.0 * t + 0.3) +
                                  0.04 * std::sin(2.0 * std::numbers::pi * 2200.0 * t + 1.1));
    }
    return x;
}

std::vector<double> Response(int rate, RoomKind kind, double rt60, uint64_t seed)
{
    if (kind == RoomKind::Small) {
        const Room room = MakeRoom(rate, 0.0, 0.3, seed);
        return room.response;
    }
    // A hall: the direct sound, then a dense tail from 5 ms on decaying by 60 dB in rt60.
    Rng rng(seed);
    std::vector<double> h(static_cast<size_t>(rt60 * rate), 0.0);
    // The direct sound sits at sample 0, so the hall adds no delay of its own and the recipe's
    // delay holds for the first arrival.
    h[0] = 0.3;
    // 60 dB is a factor of 1000 in amplitude and ln 1000 is about 6.9, so exp(-t / tau) has fallen
    // that far at t = rt60.
    const double tau = rt60 / 6.9;
    for (size_t i = static_cast<size_t>(0.005 * rate); i < h.size(); ++i)
        h[i] = 0.3 * 0.12 * rng.Gaussian() * std::exp(-static_cast<double>(i) / rate / tau);
    return h;
}

std::vector<float> Delayed(const std::vector<float>& x, double delayMs, int rate)
{
    // Rounds to whole samples: 175.8 ms at 16000 Hz is 2812.8 and becomes 2813. The start is
    // silent, and what is pushed past the end is lost.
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
    // Band limit and codec come before the room, so the echo is made from the same degraded signal
    // that the far-end recording holds.
    if (s.bandHz > 0)
        far = LowPass(far, rate, s.bandHz);
    if (s.codec != Codec::None)
        far = Companded(far, s.codec);

    std::vector<float> path = Convolve(far, Response(rate, s.room, s.rt60, seed + 1));
    // The exact comparison works because kRoomLoss is stored unchanged as the default. Otherwise
    // the path is scaled to the wanted level over the whole call: 20 dB gives a tenth of the far
    // end's RMS, -5 dB about 1.78 times it. The lower bound prevents a division by zero for a
    // silent path.
    if (s.erlDb != kRoomLoss) {
        const double gain = Rms(far) / std::max(Rms(path), 1e-9) * std::pow(10.0, -s.erlDb / 20.0);
        for (float& v : path)
            v = static_cast<float>(v * gain);
    }
    if (s.noEcho)
        std::fill(path.begin(), path.end(), 0.0f);
    std::vector<float> echo = Delayed(path, s.delayMs, rate);
    if (s.laterDelayMs > 0) {
        // The first path until the change, the second after it.
        const std::vector<float> after = Delayed(path, s.laterDelayMs, rate);
        for (size_t i = static_cast<size_t>(s.changeSeconds * rate); i < echo.size(); ++i)
            echo[i] = after[i];
    }
    std::vector<float> talker(far.size(), 0.0f);
    if (s.doubleTalk) {
        std::vector<std::pair<double, double>> stretches = {{3.0, 6.5}, {9.0, 12.5}};
        if (s.talkShare > 0) {
            // Two stretches, together this share of the call, centred on each half.
            const double half = s.talkShare * kSeconds / 4.0;
            // A share of 0.4 gives half = 1.6 and stretches at 2.4..5.6 s and 10.4..13.6 s,
            // together 6.4 of 16 s. Shares up to 1 keep them apart and inside the call.
            stretches = {{4.0 - half, 4.0 + half}, {12.0 - half, 12.0 + half}};
        }
        talker = SynthesiseSpeech(rate, kSeconds, Voice{205.0, 1.15, seed + 7}, stretches, s.talkerPeak);
    }
    // Without echo the background is set against the talker.
    const double echoRms = s.noEcho ? Rms(talker) * 0.3 : Rms(echo);
    std::vector<float> near(far.size());
    const std::vector<float> noise =
        BackgroundNoise(rate, kSeconds, std::max(echoRms * std::pow(10.0, -s.echoToNoiseDb / 20.0), 1e-5), seed + 3);
    for (size_t i = 0; i < near.size(); ++i)
        near[i] = echo[i] + talker[i] + noise[i];
    if (s.commonNoise) {
        // Mains hum with odd harmonics and converter hiss, the same in both recordings.
        const std::vector<float> hiss = BackgroundNoise(rate, kSeconds, 0.0008, seed + 5);
        // The echo is already made, so this noise does not pass through the room: it stands in
        // both recordings at zero lag, apart from the echo's true delay. The hum has 50, 150, 250
        // and 350 Hz, weaker as the frequency rises.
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

    if (s.clipGainDb > 0) {
        // A microphone driven past full scale: the parts are scaled, their sum clipped.
        const auto gain = static_cast<float>(std::pow(10.0, s.clipGainDb / 20.0));
        // Echo and talker get the same gain, so that they stay at the level they have in near; 12
        // dB is a factor of about 3.98. Only near is clipped, so where it hits full scale it is no
        // longer the sum of its parts.
        for (std::vector<float>* part : {&near, &echo, &talker})
            for (float& v : *part)
                v *= gain;
        for (float& v : near)
            v = std::clamp(v, -1.0f, 1.0f);
    }

    GroundTruthCall call;
    call.name = s.name;
    call.heldOut = s.heldOut;
    call.hasEcho = !s.noEcho;
    if (s.givenDelayMs > 0)
        call.givenDelayMs = s.givenDelayMs;
    call.inputRate = rate;
    call.rate = ProcessingRate(rate);
    call.periodic = s.source == Source::Tone;
    // The longer-lasting path counts. A change at 6 s, before the middle at 8 s, gives the later
    // delay; one at 10 s keeps the first.
    call.delayMs = s.laterDelayMs > 0 && s.changeSeconds < kSeconds / 2 ? s.laterDelayMs : s.delayMs;
    // laterDelayMs stays empty without a change, and DelayAt relies on that to fall back to
    // delayMs.
    if (s.laterDelayMs > 0) {
        call.firstDelayMs = s.delayMs;
        call.laterDelayMs = s.laterDelayMs;
        call.changeSeconds = s.changeSeconds;
    }
    call.far = Pcm(ToRate(far, rate, call.rate));
    call.near = Pcm(ToRate(near, rate, call.rate));
    call.echo = ToRate(echo, rate, call.rate);
    call.talker = ToRate(talker, rate, call.rate);
    // Cutting all four to the shortest lets one index mean the same moment in each, whatever
    // lengths the conversions returned.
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
    std::vector<CallRecipe> recipes(std::begin(kRecipes), std::end(kRecipes));
    for (const CallRecipe& r : SecondSet())
        recipes.push_back(r);
    for (const CallRecipe& recipe : recipes) {
        // The seed advances before the name check, so a call picked by name has the same samples
        // as in the full set. A recipe inserted before others shifts their seeds and changes their
        // samples. A name that matches no recipe is passed over silently.
        seed += 10;
        if (!names.empty() && std::find(names.begin(), names.end(), recipe.name) == names.end())
            continue;
        calls.push_back(Make(recipe, seed));
    }
    return calls;
}
