// The tool's rate conversion side by side: libsoxr at high quality, which the tool uses, beside
// libsamplerate's three sinc converters, on 48 kHz to 16 kHz mono: speed, and the aliasing left by
// tones above the new Nyquist frequency. Then the tool end to end (read, convert, cancel, write) on
// a 48 kHz call and, for scale, on the same call at 16 kHz.
//
// Aliasing rejection: a full-scale-relative tone at f (8.5 .. 23 kHz) goes in; whatever comes out
// of a perfect converter is nothing, so the output power over the input power, in dB, is what the
// converter lets through (the worst tone is listed). Passband: a 1 kHz tone's gain.
#include <samplerate.h>
#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "run/run_pipeline.h"
#include "synth/room.h"
#include "synth/speech_synth.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFrom = 48000, kTo = 16000;
constexpr double kPi = 3.14159265358979323846;

using Convert = std::function<std::vector<float>(const std::vector<float>&)>;

// Fed in pieces of 4096 samples, as the tool reads its files.
std::vector<float> WithSoxr(const std::vector<float>& in)
{
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t s = soxr_create(kFrom, kTo, 1, nullptr, &io, &quality, &runtime);
    std::vector<float> out, scratch(8192);
    for (size_t at = 0; at < in.size();) {
        const size_t piece = std::min<size_t>(4096, in.size() - at);
        size_t used = 0, made = 0;
        soxr_process(s, in.data() + at, piece, &used, scratch.data(), scratch.size(), &made);
        at += used;
        out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(made));
    }
    for (size_t made = 1; made > 0;) {
        soxr_process(s, nullptr, 0, nullptr, scratch.data(), scratch.size(), &made);
        out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(made));
    }
    soxr_delete(s);
    return out;
}

Convert WithLibsamplerate(int type)
{
    return [type](const std::vector<float>& in) {
        int error = 0;
        SRC_STATE* s = src_new(type, 1, &error);
        std::vector<float> out, scratch(8192);
        SRC_DATA data{};
        data.src_ratio = static_cast<double>(kTo) / kFrom;
        size_t at = 0;
        for (;;) {
            const size_t piece = std::min<size_t>(4096, in.size() - at);
            data.data_in = in.data() + at;
            data.input_frames = static_cast<long>(piece);
            data.data_out = scratch.data();
            data.output_frames = static_cast<long>(scratch.size());
            data.end_of_input = at + piece >= in.size();
            src_process(s, &data);
            at += static_cast<size_t>(data.input_frames_used);
            out.insert(out.end(), scratch.begin(), scratch.begin() + data.output_frames_gen);
            if (data.end_of_input && data.output_frames_gen == 0)
                break;
        }
        src_delete(s);
        return out;
    };
}

std::vector<float> Tone(double hz, double seconds, double amplitude)
{
    std::vector<float> x(static_cast<size_t>(seconds * kFrom));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(i) / kFrom));
    return x;
}

// Mean square over the middle of the signal, away from the filters' start and end.
double MiddlePower(const std::vector<float>& x)
{
    const size_t from = x.size() / 4, to = x.size() * 3 / 4;
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return sum / static_cast<double>(to - from);
}

double Seconds(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void WriteWav(const fs::path& path, const std::vector<float>& samples, int rate)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// The tool's pipeline on a generated call at `rate`, as `process -q` runs it; x real time.
double EndToEnd(const fs::path& dir, int rate, double seconds)
{
    const std::vector<float> far = SynthesiseSpeech(rate, seconds, Voice{120.0, 1.0, 3}, {{0.3, seconds}}, 0.7);
    const std::vector<float> echo = Echo(MakeRoom(rate, 80.0, 0.3, 4), far);
    const std::vector<float> noise = BackgroundNoise(rate, seconds, 0.001, 2);
    std::vector<float> near(far.size());
    for (size_t i = 0; i < near.size(); ++i)
        near[i] = echo[i] + noise[i];
    const std::string tag = std::to_string(rate);
    WriteWav(dir / ("far" + tag + ".wav"), far, rate);
    WriteWav(dir / ("near" + tag + ".wav"), near, rate);
    ProcessOptions options;
    options.far = (dir / ("far" + tag + ".wav")).string();
    options.near = (dir / ("near" + tag + ".wav")).string();
    options.out = (dir / ("out" + tag + ".wav")).string();
    options.delayMs = 80;
    options.quiet = true;
    std::vector<double> speeds;
    for (int run = 0; run < 3; ++run)
        speeds.push_back(seconds / Seconds([&] { RunPipeline(options); }));
    return Median(speeds);
}

}  // namespace

int main()
{
    struct Converter {
        const char* name;
        Convert convert;
    };
    const std::vector<Converter> converters = {
        {"libsoxr high quality (the tool's)", WithSoxr},
        {"libsamplerate best sinc", WithLibsamplerate(SRC_SINC_BEST_QUALITY)},
        {"libsamplerate medium sinc", WithLibsamplerate(SRC_SINC_MEDIUM_QUALITY)},
        {"libsamplerate fastest sinc", WithLibsamplerate(SRC_SINC_FASTEST)},
    };
    const std::vector<double> stopTones = {8500, 9000, 10000, 12000, 14000, 16000, 20000, 23000};
    const double kSpeechSeconds = 60.0;
    const std::vector<float> speech =
        SynthesiseSpeech(kFrom, kSpeechSeconds, Voice{120.0, 1.0, 5}, {{0.0, kSpeechSeconds}}, 0.7);

    std::printf("48000 Hz to 16000 Hz, mono, pieces of 4096 samples\n");
    std::printf("%-36s %14s %18s %12s %14s\n", "converter", "x real time", "worst alias dB", "at Hz", "1 kHz gain dB");
    for (const Converter& c : converters) {
        std::vector<double> times;
        for (int run = 0; run < 3; ++run)
            times.push_back(Seconds([&] { c.convert(speech); }));
        double worst = -1e9, worstHz = 0;
        for (const double hz : stopTones) {
            const std::vector<float> in = Tone(hz, 1.0, 0.5);
            const double db = 10.0 * std::log10(std::max(MiddlePower(c.convert(in)), 1e-30) / MiddlePower(in));
            if (db > worst) {
                worst = db;
                worstHz = hz;
            }
        }
        const std::vector<float> pass = Tone(1000, 1.0, 0.5);
        const double passDb = 10.0 * std::log10(MiddlePower(c.convert(pass)) / MiddlePower(pass));
        std::printf("%-36s %14.0f %18.1f %12.0f %14.3f\n", c.name, kSpeechSeconds / Median(times), worst, worstHz,
                    passDb);
    }

    char pattern[] = "/tmp/echocancel-tool-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path dir = pattern;
    constexpr double kCallSeconds = 120.0;
    std::printf("\nThe tool end to end (read WAV, convert, cancel, write WAV), a %.0f s call, median of 3\n",
                kCallSeconds);
    std::printf("  48000 Hz in, 16000 Hz out   %6.0fx real time\n", EndToEnd(dir, 48000, kCallSeconds));
    std::printf("  16000 Hz in, 16000 Hz out   %6.0fx real time\n", EndToEnd(dir, 16000, kCallSeconds));
    fs::remove_all(dir);
    return 0;
}
