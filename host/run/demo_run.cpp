#include "run/demo_run.h"

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <iostream>

#include "analysis/far_activity.h"
#include "audio/frame_source.h"
#include "files/errors.h"
#include "policy/sample_conversion.h"
#include "run/run_pipeline.h"
#include "synth/room.h"
#include "synth/speech_synth.h"

namespace fs = std::filesystem;

namespace {

// The call: far end alone while the canceller converges, the local talker alone, both at once,
// then the far end alone again.
constexpr double kSeconds = 20.0;
constexpr double kTrueDelayMs = 87.5;

struct Scene {
    std::vector<float> far, near, echo, talker;
};

Scene MakeScene(int rate)
{
    Scene scene;
    scene.far = SynthesiseSpeech(rate, kSeconds, Voice{115.0, 1.0, 11}, {{0.5, 8.0}, {11.0, 20.0}}, 0.7);
    scene.talker = SynthesiseSpeech(rate, kSeconds, Voice{210.0, 1.15, 23}, {{8.3, 15.0}}, 0.6);
    const Room room = MakeRoom(rate, kTrueDelayMs, 0.25, 5);
    scene.echo = Echo(room, scene.far);
    const std::vector<float> noise = BackgroundNoise(rate, kSeconds, 0.0015, 7);
    scene.near.resize(scene.far.size());
    for (size_t i = 0; i < scene.near.size(); ++i)
        scene.near[i] = scene.echo[i] + scene.talker[i] + noise[i];
    return scene;
}

void WriteWav(const std::string& path, std::span<const float> samples, int rate)
{
    OutputFile file(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate);
    std::vector<int16_t> pcm(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        pcm[i] = ToSample(samples[i]);
    file.Write(pcm);
    file.Commit();
}

}  // namespace

int RunDemo(const std::string& dir, int rate, bool quiet, bool verbose)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir))
        Fail(ExitCode::Output, dir + ": cannot create the folder: " + (ec ? ec.message() : "not a folder"));

    const Scene scene = MakeScene(rate);
    const std::string farPath = (fs::path(dir) / "far.wav").string();
    const std::string nearPath = (fs::path(dir) / "near.wav").string();
    WriteWav(farPath, scene.far, rate);
    WriteWav(nearPath, scene.near, rate);
    // A manifest of the call, so that the README's batch example runs as written; its names are
    // taken relative to the manifest's folder.
    const std::string manifestPath = (fs::path(dir) / "manifest.csv").string();
    WriteTextFile(manifestPath, "far,near,output,delay\nfar.wav,near.wav,batch_out.wav,auto\n");

    ProcessOptions options;
    options.far = farPath;
    options.near = nearPath;
    options.out = (fs::path(dir) / "out.wav").string();
    options.json = (fs::path(dir) / "run.json").string();
    options.report = (fs::path(dir) / "report.html").string();
    options.quiet = quiet;
    options.verbose = verbose;

    // The run's echo attenuation over the frames the simulation knows to be far end alone: the
    // far end active at the true delay (by the rule the tool counts it with) and the local
    // talker silent. The same formula as the tool's figure, so the two are comparable.
    const size_t frameLength = static_cast<size_t>(rate / 100);
    std::vector<int16_t> farPcm(scene.far.size());
    for (size_t i = 0; i < farPcm.size(); ++i)
        farPcm[i] = ToSample(scene.far[i]);
    const std::vector<bool> farActive = FarActivity(farPcm, frameLength);
    const auto delayFrames = static_cast<size_t>(kTrueDelayMs / 10.0);
    size_t frame = 0;
    double nearEnergy = 0.0, outEnergy = 0.0;
    int farOnlyFrames = 0;
    const FrameHook hook = [&](const FrameObservation& obs, std::span<const int16_t>) {
        const size_t start = frame * frameLength;
        const size_t f = frame++;
        if (obs.passThrough)
            return;
        bool echoed = false;
        for (size_t back = 0; back <= 3; ++back)
            echoed = echoed ||
                (f >= delayFrames + back && f - delayFrames - back < farActive.size() &&
                 farActive[f - delayFrames - back]);
        double talker = 0.0;
        for (size_t i = 0; i < frameLength && start + i < scene.talker.size(); ++i)
            talker += std::abs(scene.talker[start + i]);
        if (echoed && talker == 0.0) {
            nearEnergy += obs.nearPower;
            outEnergy += obs.outPower;
            ++farOnlyFrames;
        }
    };
    RunOutcome outcome = RunPipeline(options, hook);
    TrueFigures truth;
    truth.delayMs = kTrueDelayMs;
    truth.farOnlySeconds = farOnlyFrames * 0.01;
    if (farOnlyFrames > 0)
        truth.attenuationDb = AttenuationDb(nearEnergy, outEnergy);
    WriteRunFiles(options, outcome, truth);
    if (quiet)
        return 0;

    std::cout << "echocancel demo: a simulated call through a room at " << rate << " Hz, " << kSeconds
              << " s: far end alone, local talker alone, double talk, far end alone\n";
    std::cout << "  files             " << farPath << ", " << nearPath << ", " << options.out << ", " << options.json
              << ", " << options.report << ", " << manifestPath << "\n";
    PrintSummary(std::cout, outcome.info, *outcome.stats, outcome.taps, truth);
    return 0;
}
