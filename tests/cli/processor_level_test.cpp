// The processor level forced from outside with ECHOCANCEL_PROCESSOR_LEVEL: the tool says which level is in
// force, and every level gives the same output bits, here with the delay tracked through a moving path.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dsp/processor_level.h"
#include "support/tool_run.h"
#include "synth/room.h"
#include "synth/speech_synth.h"

namespace fs = std::filesystem;

namespace {

// Runs the command line tool with a chosen processor level and checks what it reports and writes.
// The fixture gives a test its own temporary directory, where WriteMovingPathCall puts a generated
// far end and microphone signal, Run starts the tool with the variable set, and Read takes the
// output back as 16-bit samples. Digest turns those samples into one number to compare with a
// pinned value. The figures in the JSON file are compared between levels too, with the baseline
// run first as the reference.
class ProcessorLevelTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/echocancel-level-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The assignment stands in front of the program as a shell reads it, so it holds for that one
    // run. The level goes in unquoted, which is why the test of an empty value passes two quote
    // characters.
    ToolResult Run(const std::string& level, const std::string& args)
    {
        return RunTool("ECHOCANCEL_PROCESSOR_LEVEL=" + level + " " + ECHOCANCEL_CLI, args, dir_);
    }

    void Write(const std::string& name, const std::vector<float>& samples, int rate)
    {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open((dir_ / name).c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
        sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
        sf_close(file);
    }

    // Gives an empty vector when the file cannot be opened, so the caller's length check fails
    // instead of this function. The buffer has one value per frame, which holds for mono files.
    std::vector<int16_t> Read(const std::string& name)
    {
        SF_INFO info{};
        SNDFILE* file = sf_open((dir_ / name).c_str(), SFM_READ, &info);
        if (file == nullptr)
            return {};
        std::vector<int16_t> samples(static_cast<size_t>(info.frames));
        sf_readf_short(file, samples.data(), info.frames);
        sf_close(file);
        return samples;
    }

    // The echo path moves from 60 ms to 150 ms half way, so that --delay track hands the canceller new paths.
    void WriteMovingPathCall(int rate)
    {
        const double seconds = 12.0;
        const std::vector<float> far = SynthesiseSpeech(rate, seconds, Voice{120.0, 1.0, 5}, {{0.2, seconds}}, 0.7);
        const std::vector<float> talker = SynthesiseSpeech(rate, seconds, Voice{210.0, 1.15, 8}, {{8.5, 10.0}}, 0.4);
        // The two rooms differ in the delay argument alone. At 8000 Hz the 12 s signal has 96000
        // samples and the mix below changes room at index 48000, 6 s in, before the talker starts
        // at 8.5 s.
        const std::vector<float> before = Echo(MakeRoom(rate, 60.0, 0.3, 4), far);
        const std::vector<float> after = Echo(MakeRoom(rate, 150.0, 0.3, 4), far);
        const std::vector<float> noise = BackgroundNoise(rate, seconds, 0.001, 3);
        std::vector<float> near(far.size());
        for (size_t i = 0; i < near.size(); ++i)
            near[i] = (i < near.size() / 2 ? before[i] : after[i]) + talker[i] + noise[i];
        Write("far.wav", far, rate);
        Write("near.wav", near, rate);
    }

    fs::path dir_;
};

uint64_t Digest(const std::vector<int16_t>& samples)
{
    uint64_t h = 1469598103934665603ull;
    // Low byte first, taken with shifts, so the result does not depend on the machine's byte
    // order: -2 is 0xFFFE and feeds 0xFE, then 0xFF. Changing the start value, the multiplier or
    // this order would invalidate the pinned digests.
    for (const int16_t s : samples)
        for (const int shift : {0, 8}) {
            h ^= static_cast<uint8_t>(static_cast<uint16_t>(s) >> shift);
            h *= 1099511628211ull;
        }
    return h;
}

struct LevelName {
    ProcessorLevel level;
    const char* name;
};
// Baseline has to stay first: the tracked call test stores its figures on that pass and compares
// the later levels with them.
constexpr LevelName kLevels[] = {{ProcessorLevel::Baseline, "baseline"},
                                 {ProcessorLevel::Sse2, "sse2"},
                                 {ProcessorLevel::Avx2Fma, "avx2"},
                                 {ProcessorLevel::Avx512, "avx512"},
                                 {ProcessorLevel::Neon, "neon"}};

std::string LevelLine(ProcessorLevel level)
{
    return std::string("processor level ") + ProcessorLevelName(level) + " (this processor runs up to " +
        ProcessorLevelName(DetectedProcessorLevel()) + ";";
}

}  // namespace

TEST_F(ProcessorLevelTool, TheVariableChoosesTheLevelAndAnyOtherValueLeavesTheDetectedOne)
{
    const ProcessorLevel detected = DetectedProcessorLevel();
    struct Case {
        std::string value;
        ProcessorLevel expected;
    };
    // Values expected to leave the detected level in force. AVX2 in capitals is not the name avx2,
    // though a processor whose detected level is AVX2 cannot show the difference.
    std::vector<Case> cases = {{"''", detected}, {"neon", detected}, {"AVX2", detected}, {"sse3", detected}};
    for (const LevelName& l : kLevels)
        cases.push_back({l.name, ProcessorLevelAvailable(l.level) ? l.level : detected});
    cases.push_back({"avx2fma", ProcessorLevelAvailable(ProcessorLevel::Avx2Fma) ? ProcessorLevel::Avx2Fma : detected});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const ToolResult r = Run(c.value, "--version");
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(LevelLine(c.expected)), std::string::npos) << r.out;
        // A value that is not taken brings no message on standard error; the level line is where
        // it shows.
        EXPECT_EQ(r.err, "");
    }
}

// The tool's own digest of a tracked call, the same at every level; a level the processor lacks is
// said in the log, never passed silently.
TEST_F(ProcessorLevelTool, EveryLevelGivesTheTrackedCallsPinnedBits)
{
    struct Pinned {
        int rate;
        uint64_t digest;
    };
    const Pinned pinned[] = {{8000, 0xd89d03227d642d96}, {16000, 0x5c578b4db54109a4}};
    for (const Pinned& p : pinned) {
        SCOPED_TRACE(p.rate);
        WriteMovingPathCall(p.rate);
        nlohmann::json baseline;
        for (const LevelName& l : kLevels) {
            SCOPED_TRACE(l.name);
            if (!ProcessorLevelAvailable(l.level)) {
                std::printf("[  LEVEL   ] %s: not available on this processor, its bits not checked\n", l.name);
                continue;
            }
            std::printf("[  LEVEL   ] %s at %d Hz\n", l.name, p.rate);
            const std::string d = dir_.string() + "/";
            const ToolResult r = Run(l.name,
                                     "process -q --far " + d + "far.wav --near " + d + "near.wav -o " + d +
                                         "out.wav --delay track --json " + d + "run.json");
            // Has to stop the test: out.wav and run.json from the level before may still be in the
            // directory and would be read in place of the missing ones.
            ASSERT_EQ(r.status, 0) << r.err;
            const std::vector<int16_t> out = Read("out.wav");
            EXPECT_EQ(out.size(), static_cast<size_t>(12 * p.rate));
            EXPECT_EQ(Digest(out), p.digest) << "0x" << std::hex << Digest(out);
            const nlohmann::json run = nlohmann::json::parse(ReadText(dir_ / "run.json"));
            // The filter energy each second and the taps at the end, besides the samples.
            const nlohmann::json figures = {run["perSecond"], run["finalTaps"], run["delay"]};
            EXPECT_GE(run["delay"]["track"].size(), 2u) << "the tracker never moved the path";
            if (l.level == ProcessorLevel::Baseline)
                baseline = figures;
            else
                EXPECT_EQ(figures, baseline);
        }
    }
}
