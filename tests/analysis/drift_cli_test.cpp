// Calls recorded on two devices, through the tool: the drift it measures against the truth, and
// the echo it cancels with its defaults against the same call recorded on one clock. Each call
// runs `process` three times (defaults; the one-clock twin; --drift off), a few minutes of audio
// each, on a few threads: slow.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>

#include "analysis/clock_drift.h"
#include "audio/frame_source.h"
#include "policy/processing_rate.h"
#include "audio/resampler.h"
#include "drifting_calls.h"
#include "support/tool_run.h"

namespace fs = std::filesystem;

namespace {

std::vector<int16_t> AtProcessingRate(const std::vector<int16_t>& x, int rate)
{
    std::vector<float> in(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        in[i] = FromSample(x[i]);
    const std::vector<float> out = ResampleWhole(in, rate, ProcessingRate(rate));
    std::vector<int16_t> y(std::min(out.size(), x.size() * static_cast<size_t>(ProcessingRate(rate)) / rate));
    for (size_t i = 0; i < y.size(); ++i)
        y[i] = ToSample(out[i]);
    return y;
}

double Allowed(double truePpm) { return std::max(2.0, 0.03 * std::abs(truePpm)); }

// Both halves, made once, on a few threads.
const std::vector<DriftingCall>& Calls(bool tuning)
{
    static const auto halves = [] {
        auto tuningHalf = std::async(std::launch::async, [] { return MakeDriftingCalls(true); });
        std::vector<DriftingCall> heldOut = MakeDriftingCalls(false);
        return std::array<std::vector<DriftingCall>, 2>{tuningHalf.get(), std::move(heldOut)};
    }();
    return halves[tuning ? 0 : 1];
}

void WriteWav(const fs::path& path, const std::vector<int16_t>& samples, int rate)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path;
    sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

std::vector<int16_t> ReadWav(const fs::path& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return {};
    std::vector<int16_t> samples(static_cast<size_t>(info.frames));
    sf_read_short(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

// Echo return loss enhancement over the frames with echo and no local talker, from the 20th
// second on (the filter's convergence is the same on both clocks).
// With `until`, only the frames before that second.
double Erle(const std::vector<int16_t>& near, const std::vector<int16_t>& out, const std::vector<uint8_t>& farOnly,
            int rate, double until = 1e9)
{
    const size_t frame = static_cast<size_t>(rate / 100);
    const size_t last = std::min(farOnly.size(), static_cast<size_t>(until * 100.0));
    double n = 0.0, o = 0.0;
    for (size_t f = 2000; f < last && (f + 1) * frame <= std::min(near.size(), out.size()); ++f) {
        if (farOnly[f] == 0)
            continue;
        for (size_t i = f * frame; i < (f + 1) * frame; ++i) {
            n += static_cast<double>(near[i]) * near[i];
            o += static_cast<double>(out[i]) * out[i];
        }
    }
    return 10.0 * std::log10(n / std::max(o, 1.0));
}

struct Outcome {
    std::string name;
    double truePpm = 0;
    nlohmann::json delay;
    // With a moved path, up to the move: the defaults keep the first path, and where the moved one
    // lies beyond the filter the figure after it says nothing of the drift (--delay track follows it).
    double erle = 0, sameClockErle = 0, uncompensatedErle = 0;
    double wholeErle = 0, wholeSameClockErle = 0;
    std::optional<double> trackedErle, trackedSameClockErle;  // --delay track, on a call whose path moves
    int sameClockDelayMs = 0;
    bool offIsSame = false;  // --drift off gave the default's output
    bool reportDrawsDrift = false;
    std::string delayCommand;  // what `delay` printed
    std::string summary, failure;
};

Outcome RunCall(const DriftingCall& call, const fs::path& dir)
{
    Outcome outcome;
    outcome.name = call.name;
    outcome.truePpm = call.ppm;
    fs::create_directories(dir);
    WriteWav(dir / "far.wav", call.far, call.inputRate);
    WriteWav(dir / "near.wav", call.near, call.inputRate);
    WriteWav(dir / "same.wav", call.sameClockNear, call.inputRate);
    const std::string tool = ECHOCANCEL_CLI;
    // Output at the processing rate, where the figures are taken.
    const std::string far =
        " --out-rate " + std::to_string(ProcessingRate(call.inputRate)) + " --far " + (dir / "far.wav").string();
    const ToolResult run = RunTool(tool, "process" + far + " --near " + (dir / "near.wav").string() + " -o " +
                                             (dir / "out.wav").string() + " --json " + (dir / "run.json").string() +
                                             " --report " + (dir / "run.html").string(),
                                   dir);
    const ToolResult same = RunTool(tool, "process -q" + far + " --near " + (dir / "same.wav").string() + " -o " +
                                              (dir / "same-out.wav").string() + " --json " + (dir / "same.json").string(),
                                    dir);
    const ToolResult off = RunTool(tool, "process -q --drift off" + far + " --near " + (dir / "near.wav").string() +
                                             " -o " + (dir / "off-out.wav").string(),
                                   dir);
    if (run.status != 0 || same.status != 0 || off.status != 0) {
        outcome.failure = run.err + same.err + off.err;
        return outcome;
    }
    outcome.summary = run.out;
    outcome.delayCommand = RunTool(tool, "delay --far " + (dir / "far.wav").string() + " --near " + (dir / "near.wav").string(), dir).out;
    outcome.reportDrawsDrift = ReadText(dir / "run.html").find("the fitted clock drift") != std::string::npos;
    outcome.delay = nlohmann::json::parse(ReadText(dir / "run.json"))["delay"];
    const int rate = ProcessingRate(call.inputRate);
    const std::vector<int16_t> out = ReadWav(dir / "out.wav"), offOut = ReadWav(dir / "off-out.wav");
    const double until = call.laterDelayMs > 0 ? call.seconds / 2 : 1e9;
    const std::vector<int16_t> near = AtProcessingRate(call.near, call.inputRate);
    const std::vector<int16_t> sameNear = AtProcessingRate(call.sameClockNear, call.inputRate);
    const std::vector<int16_t> sameOut = ReadWav(dir / "same-out.wav");
    outcome.erle = Erle(near, out, call.farOnly, rate, until);
    outcome.uncompensatedErle = Erle(near, offOut, call.farOnly, rate, until);
    outcome.sameClockErle = Erle(sameNear, sameOut, call.farOnly, rate, until);
    outcome.wholeErle = Erle(near, out, call.farOnly, rate);
    outcome.wholeSameClockErle = Erle(sameNear, sameOut, call.farOnly, rate);
    outcome.offIsSame = out == offOut;
    outcome.sameClockDelayMs = nlohmann::json::parse(ReadText(dir / "same.json"))["delay"]["usedMs"].get<int>();
    if (call.laterDelayMs > 0) {
        for (const auto& [near, output] : {std::pair{"near.wav", "track-out.wav"}, {"same.wav", "same-track-out.wav"}}) {
            const ToolResult tracked = RunTool(tool, "process -q --delay track" + far + " --near " + (dir / near).string() +
                                                         " -o " + (dir / output).string(),
                                               dir);
            if (tracked.status != 0)
                outcome.failure += tracked.err;
        }
        outcome.trackedErle = Erle(AtProcessingRate(call.near, call.inputRate), ReadWav(dir / "track-out.wav"),
                                   call.farOnly, rate);
        outcome.trackedSameClockErle = Erle(AtProcessingRate(call.sameClockNear, call.inputRate),
                                            ReadWav(dir / "same-track-out.wav"), call.farOnly, rate);
    }
    return outcome;
}

class DriftCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/echocancel-drift-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

}  // namespace

// The drift of generated two-device calls (5..300 ppm, both signs, 8000..48000 Hz, double talk,
// a path change) and of their twins on one clock, against the truth: within max(2 ppm, 3 %), and
// found (so compensated) exactly where it is at least the threshold. The threshold was chosen on
// the tuning half; the held-out half is reported beside it.
TEST(ClockDrift, MeasuredOnTwoDeviceCalls)
{
    for (const bool tuning : {true, false}) {
        std::printf("  %s calls:\n", tuning ? "tuning" : "held-out");
        double worst = 0.0, worstSame = 0.0;
        for (const DriftingCall& call : Calls(tuning)) {
            SCOPED_TRACE(call.name);
            const int rate = ProcessingRate(call.inputRate);
            const std::vector<int16_t> far = AtProcessingRate(call.far, call.inputRate);
            const ClockDrift drift = MeasureClockDrift(far, AtProcessingRate(call.near, call.inputRate), rate);
            const ClockDrift same = MeasureClockDrift(far, AtProcessingRate(call.sameClockNear, call.inputRate), rate);
            std::printf("  %-40s true %+6.1f ppm, measured %+7.2f ppm (+-%.2f, %d windows, %d paths), "
                        "start %.1f ms; one clock %+5.2f ppm\n",
                        call.name.c_str(), call.ppm, drift.ppm, drift.errorPpm, drift.windows, drift.paths,
                        drift.startDelayMs, same.ppm);
            ASSERT_TRUE(drift.measured) << drift.reason;
            EXPECT_NEAR(drift.ppm, call.ppm, Allowed(call.ppm));
            EXPECT_EQ(DriftFound(drift), std::abs(call.ppm) >= kDriftThresholdPpm);
            EXPECT_NEAR(drift.startDelayMs, call.delayMs, 1.0);
            ASSERT_TRUE(same.measured) << same.reason;
            EXPECT_NEAR(same.ppm, 0.0, 2.0);
            EXPECT_FALSE(DriftFound(same));
            worst = std::max(worst, std::abs(drift.ppm - call.ppm) / Allowed(call.ppm));
            worstSame = std::max(worstSame, std::abs(same.ppm));
        }
        std::printf("  worst error %.2f of the allowance; one clock at most %.2f ppm from zero\n", worst, worstSame);
    }
}

// The defaults on two-device calls come within 1.5 dB of the echo cancelled on one clock; the
// run says it resampled and carries the drift; without drift the output is that of --drift off.
TEST_F(DriftCli, CancelsThroughTheDriftByDefault)
{
    for (const bool tuning : {true, false}) {
        const std::vector<DriftingCall>& calls = Calls(tuning);
        std::vector<std::future<Outcome>> runs;
        for (size_t i = 0; i < calls.size(); ++i)
            runs.push_back(std::async(std::launch::async, RunCall, std::cref(calls[i]),
                                      dir_ / (std::string(tuning ? "t" : "h") + std::to_string(i))));
        std::printf("  %s calls: ERLE with the defaults / on one clock / with --drift off\n",
                    tuning ? "tuning" : "held-out");
        double worstLoss = -100.0;
        for (std::future<Outcome>& future : runs) {
            const Outcome o = future.get();
            SCOPED_TRACE(o.name);
            ASSERT_TRUE(o.failure.empty()) << o.failure;
            const bool found = std::abs(o.truePpm) >= kDriftThresholdPpm;
            std::printf("  %-40s %5.1f / %5.1f / %5.1f dB (lost %+.1f dB; without compensation %+.1f dB)\n",
                        o.name.c_str(), o.erle, o.sameClockErle, o.uncompensatedErle, o.sameClockErle - o.erle,
                        o.sameClockErle - o.uncompensatedErle);
            std::printf("  %-40s delay %d ms, on one clock %d ms\n", "", o.delay["usedMs"].get<int>(), o.sameClockDelayMs);
            if (o.trackedErle) {
                std::printf("  %-40s the whole call: %5.1f / %5.1f dB (lost %+.1f dB)\n", "", o.wholeErle,
                            o.wholeSameClockErle, o.wholeSameClockErle - o.wholeErle);
                std::printf("  %-40s --delay track: %5.1f / %5.1f dB (lost %+.1f dB)\n", "", *o.trackedErle,
                            *o.trackedSameClockErle, *o.trackedSameClockErle - *o.trackedErle);
                EXPECT_GE(*o.trackedErle, *o.trackedSameClockErle - 1.5);
            }
            worstLoss = std::max(worstLoss, o.sameClockErle - o.erle);
            EXPECT_GE(o.erle, o.sameClockErle - 1.5);
            EXPECT_NEAR(o.delay["driftPpm"].get<double>(), o.truePpm, Allowed(o.truePpm));
            EXPECT_EQ(o.delay["drift"]["compensated"].get<bool>(), found);
            EXPECT_EQ(o.summary.find("clock drift") != std::string::npos, found) << o.summary;
            EXPECT_TRUE(o.reportDrawsDrift);
            const std::string told = !found ? "the clocks agree"
                                     : o.truePpm > 0 ? "the microphone's clock runs fast; the recordings come from two devices"
                                                     : "the microphone's clock runs slow; the recordings come from two devices";
            if (found)
                EXPECT_NE(o.delayCommand.find("clock drift " + std::string(o.truePpm > 0 ? "+" : "-")), std::string::npos)
                    << o.delayCommand;
            EXPECT_NE(o.delayCommand.find(told), std::string::npos) << o.delayCommand;
            if (!found)
                EXPECT_TRUE(o.offIsSame);
            if (found && o.delay["estimate"]["reliable"].get<bool>())
                EXPECT_NEAR(o.delay["estimate"]["delayMs"].get<double>(), o.delay["drift"]["startDelayMs"].get<double>(), 1.0);
        }
        std::printf("  worst loss against one clock %+.1f dB\n", worstLoss);
    }
}
