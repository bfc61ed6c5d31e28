// The echocancel tool end to end: generated recordings in a temporary folder, the real binary,
// its exit status, its messages and the files it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "audio/resampler.h"
#include "files/json.h"
#include "synth/room.h"
#include "synth/speech_synth.h"
#include "support/tool_run.h"

namespace fs = std::filesystem;

namespace {

using Result = ToolResult;

// Runs the real binary for the tests below and judges it by exit status, printed text and files.
// The tests share one temporary folder through the static dir_, so the files of one test are still
// there when the next one runs. File names therefore carry a prefix per test (rt_, d_, u_ and so
// on), and loops that reuse an output name remove the old file first. The usual path is MakeCall,
// WriteAudio, Run, then ReadAudio or ReadText on what the tool left.
class Cli : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, not before each one, so a test can't count on
    // an empty folder.
    static void SetUpTestSuite()
    {
        // mkdtemp writes the chosen name over the six X's, so this must be a writable array and
        // not a pointer to a literal. The name is copied to dir_ only after the call has
        // succeeded.
        char pattern[] = "/tmp/echocancel-cli-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Removes the outputs of failed tests too; to look at a file after a run, this has to be held
    // back.
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static fs::path Path(const std::string& name) { return dir_ / name; }

    // The arguments are one string, not a list, so a name with spaces or quotes needs shell
    // quoting by the caller, as RunJsonStaysValidWhateverTheFileNames does.
    static Result Run(const std::string& args) { return RunTool(ECHOCANCEL_CLI, args, dir_); }

    // Interleaved samples, full scale 1.0.
    static void WriteAudio(const std::string& name, const std::vector<float>& samples, int rate, int channels = 1,
                           int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16)
    {
        // libsndfile takes the format from this struct when writing, and the zeroed rest keeps
        // stray values out of the fields that aren't set here.
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        SNDFILE* file = sf_open(Path(name).c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        // With normalisation on, floats of -1.0 to 1.0 span the whole integer range of a PCM file.
        // The clipping and big-endian tests rely on this scale.
        sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
        // sf_writef_float counts frames, not samples, so the interleaved length is divided by the
        // channels: 32000 samples in 2 channels are 16000 frames. The length must be a multiple of
        // the channel count, or the last samples are left out.
        ASSERT_EQ(sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels)),
                  static_cast<sf_count_t>(samples.size() / channels));
        sf_close(file);
    }

    // Returns interleaved samples, or an empty vector if the file can't be opened. In that case
    // *rate keeps its old value, so callers set it beforehand to something other than the rate
    // they expect.
    static std::vector<float> ReadAudio(const std::string& name, int* rate = nullptr)
    {
        // libsndfile wants the format field zero when it opens a file with a header for reading;
        // it then fills in the rate, channels and frames used below.
        SF_INFO info{};
        SNDFILE* file = sf_open(Path(name).c_str(), SFM_READ, &info);
        if (file == nullptr)
            return {};
        std::vector<float> samples(static_cast<size_t>(info.frames * info.channels));
        sf_readf_float(file, samples.data(), info.frames);
        sf_close(file);
        if (rate != nullptr)
            *rate = info.samplerate;
        return samples;
    }

    // Static because SetUpTestSuite and TearDownTestSuite are static and because gtest builds a
    // new Cli object for every test; a plain member would be lost between them.
    static fs::path dir_;
};

fs::path Cli::dir_;

// A call: far-end talker alone, then a local talker alone; echo through a room plus noise.
struct Call {
    // All three have the same rate and are mono. near is what the microphone hears, with talker as
    // one of its parts.
    std::vector<float> far, near, talker;
};

// The far end's span ends 0.3 s before talkerFrom and the local talker's runs from there to the
// end. With 8 s and talkerFrom 5.5 the far end has 0.3 to 5.2 s and the talker 5.5 to 8 s. Tests
// that measure echo or talker alone choose their windows inside these spans, so a change here
// means checking those windows. The echo lags by delayMs and so reaches past the far end's span.
Call MakeCall(int rate, double delayMs, double seconds, double talkerFrom)
{
    Call call;
    call.far = SynthesiseSpeech(rate, seconds, Voice{120.0, 1.0, 3}, {{0.3, talkerFrom - 0.3}}, 0.7);
    call.talker = SynthesiseSpeech(rate, seconds, Voice{200.0, 1.15, 9}, {{talkerFrom, seconds}}, 0.5);
    const std::vector<float> echo = Echo(MakeRoom(rate, delayMs, 0.3, 4), call.far);
    const std::vector<float> noise = BackgroundNoise(rate, seconds, 0.001, 2);
    // The far end sets the length. The loop below indexes echo, talker and noise without a check,
    // so each must be at least as long as far.
    call.near.resize(call.far.size());
    for (size_t i = 0; i < call.near.size(); ++i)
        call.near[i] = echo[i] + call.talker[i] + noise[i];
    return call;
}

std::vector<float> AtRate(const std::vector<float>& x, int from, int to) { return ResampleWhole(x, from, to); }

// Sum of squares over [from, to), with the end cut to the length of x; a start at or past the end
// gives 0. Because of that cut, a shortened output has less energy and would look like
// attenuation, so tests compare lengths before they take a ratio.
double Energy(const std::vector<float>& x, size_t from, size_t to)
{
    // Summed in double: over tens of thousands of small squares, a float sum would lose the low
    // bits that a well-cancelled output consists of.
    double sum = 0.0;
    for (size_t i = from; i < std::min(to, x.size()); ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

// Finds the first "key":number in the text, wherever it is nested, with no space allowed around
// the colon. So it suits compact JSON and keys whose first occurrence is the wanted one. The key
// goes into the pattern as it is, so it must hold no regex characters.
double JsonNumber(const std::string& json, const std::string& key)
{
    const std::regex pattern("\"" + key + "\":(-?[0-9.eE+-]+)");
    std::smatch match;
    // NAN makes a missing key fail every kind of check used on the result, since EXPECT_EQ,
    // EXPECT_GT and EXPECT_NEAR are all false for it. A 0 could pass for a measured value.
    if (!std::regex_search(json, match, pattern))
        return NAN;
    return std::stod(match[1]);
}

}  // namespace

// Checks the two sides of cancelling together: a tool that muted everything would pass the echo
// part, and one that passed everything through would pass the talker part.
TEST_F(Cli, ProcessCancelsEchoAndKeepsTheLocalTalker)
{
    for (const int rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        // The far end talks from 0.3 to 5.2 s and the local talker from 5.5 s on. The energy
        // windows below, 2 to 5 s and 6 to 8 s, each lie inside one of those spans, away from the
        // changeover.
        const Call call = MakeCall(rate, 60.0, 8.0, 5.5);
        WriteAudio("rt_far.wav", call.far, rate);
        WriteAudio("rt_near.wav", call.near, rate);
        const Result r = Run("process --far " + Path("rt_far.wav").string() + " --near " + Path("rt_near.wav").string() +
                             " -o " + Path("rt_out.wav").string() + " --delay 60 --json " + Path("rt.json").string());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("echo attenuation"), std::string::npos) << r.out;

        int outRate = 0;
        const std::vector<float> out = ReadAudio("rt_out.wav", &outRate);
        ASSERT_EQ(outRate, rate);
        // Fatal, because Energy cuts its range to the vector's length: a short output would
        // otherwise raise the attenuation computed next.
        ASSERT_EQ(out.size(), call.near.size());
        // Echo alone, after two seconds of learning: the output must be far below the microphone
        // (passing the microphone through gives 0 dB).
        const double echoAttenuation =
            10.0 * std::log10(Energy(call.near, 2 * rate, 5 * rate) / Energy(out, 2 * rate, 5 * rate));
        // 10 dB means that at most a tenth of the microphone's energy is left in the window.
        EXPECT_GT(echoAttenuation, 10.0);
        // The local talker alone must come through at about its own level, not be suppressed.
        const double talkerLoss =
            10.0 * std::log10(Energy(call.near, 6 * rate, 8 * rate) / Energy(out, 6 * rate, 8 * rate));
        // Bounded both ways: 3 dB is about a factor of two in energy, so the talker may be neither
        // halved nor doubled.
        EXPECT_LT(std::abs(talkerLoss), 3.0);

        const std::string json = ReadText(Path("rt.json"));
        // This is the tool's own figure, not the one computed above, and its bound is lower, 8 dB
        // against 10.
        EXPECT_GT(JsonNumber(json, "attenuationDb"), 8.0) << json.substr(0, 600);
        // Exact, not near: with --delay 60 given, the report must repeat the value unchanged.
        EXPECT_EQ(JsonNumber(json, "usedMs"), 60.0);
        EXPECT_NEAR(JsonNumber(json, "durationSeconds"), 8.0, 0.01);
        EXPECT_NE(json.find("\"perSecond\":[{"), std::string::npos);
    }
}

TEST_F(Cli, AutomaticDelayFindsASimulatedRoomsDelayAtBothRates)
{
    struct Case {
        int rate;
        double delayMs;
    };
    // The delays include half milliseconds and one of several hundred, so an estimator that rounds
    // coarsely or searches only short delays fails here.
    for (const Case c : {Case{8000, 143.5}, Case{16000, 87.5}, Case{16000, 412.0}}) {
        SCOPED_TRACE(c.rate);
        SCOPED_TRACE(c.delayMs);
        const Call call = MakeCall(c.rate, c.delayMs, 6.0, 4.0);
        WriteAudio("d_far.wav", call.far, c.rate);
        WriteAudio("d_near.wav", call.near, c.rate);
        const Result r = Run("delay --far " + Path("d_far.wav").string() + " --near " + Path("d_near.wav").string());
        ASSERT_EQ(r.status, 0) << r.err;
        double estimate = 0, confidence = 0;
        // The printed line is parsed as a script would do it. Both numbers must convert, so a
        // change in the wording of this line breaks the test on purpose.
        ASSERT_EQ(std::sscanf(r.out.c_str(), "%lf ms, confidence %lf", &estimate, &confidence), 2) << r.out;
        EXPECT_NEAR(estimate, c.delayMs, 1.0);
        EXPECT_GE(confidence, 0.35);
        EXPECT_EQ(r.out.find("unreliable"), std::string::npos);

        // process uses it, a little early, and says so.
        const Result p = Run("process --far " + Path("d_far.wav").string() + " --near " + Path("d_near.wav").string() +
                             " -o " + Path("d_out.wav").string() + " --delay auto");
        ASSERT_EQ(p.status, 0) << p.err;
        // The expected figure is the whole milliseconds of the true delay less 2: 143.5 gives 141,
        // 87.5 gives 85 and 412 gives 410. The estimate may be off by 1 ms above, but this text
        // has to match to the millisecond, and its column spacing as well.
        const std::string used = "delay used        " + std::to_string(static_cast<int>(std::floor(c.delayMs)) - 2) + " ms (estimated";
        EXPECT_NE(p.out.find(used), std::string::npos) << p.out;
    }
}

// The microphone holds noise only, with nothing of the far end in it. The two commands must answer
// differently: for delay the missing estimate is the result and so a failure, while process can
// still write its output with the default delay.
TEST_F(Cli, UnrelatedRecordingsGiveAnUnreliableEstimateAndTheDefault)
{
    constexpr int rate = 16000;
    WriteAudio("u_far.wav", SynthesiseSpeech(rate, 5.0, Voice{120.0, 1.0, 31}, {{0.2, 4.8}}, 0.6), rate);
    WriteAudio("u_near.wav", BackgroundNoise(rate, 5.0, 0.05, 77), rate);
    // delay fails with its own status, so that a script tells "no echo" from a delay.
    const Result d = Run("delay --far " + Path("u_far.wav").string() + " --near " + Path("u_near.wav").string());
    ASSERT_EQ(d.status, 5) << d.err;
    EXPECT_NE(d.out.find("unreliable"), std::string::npos) << d.out;
    EXPECT_NE(d.err.find("echocancel: no-echo: "), std::string::npos) << d.err;
    // process still succeeds, says so and gives no figure.
    const Result p = Run("process --far " + Path("u_far.wav").string() + " --near " + Path("u_near.wav").string() +
                         " -o " + Path("u_out.wav").string());
    // No --delay was given, so process estimates by itself, gets nothing reliable and goes on with
    // 100 ms.
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.err.find("delay estimate unreliable"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("echocancel: no-echo: "), std::string::npos) << p.err;
    EXPECT_NE(p.out.find("delay used        100 ms"), std::string::npos) << p.out;
    // A dash stands where the number would be, since an attenuation figure without an echo would
    // mislead.
    EXPECT_NE(p.out.find("echo attenuation  - (no echo of the far end found in the microphone)"), std::string::npos)
        << p.out;
}

TEST_F(Cli, StereoAt48kHzIsMixedDownConvertedAndCancelled)
{
    constexpr int rate = 48000;
    // The far end's span is 0.3 to 4.3 s, so the 2 to 4 s window measured below holds echo without
    // local speech.
    const Call call = MakeCall(rate, 70.0, 5.0, 4.6);
    // The far end in both channels, the microphone in the left one with a quieter copy on the right.
    std::vector<float> far2(call.far.size() * 2), near2(call.near.size() * 2);
    // Samples are interleaved, so frame i has its left sample at 2 * i and its right one at 2 * i
    // + 1.
    for (size_t i = 0; i < call.far.size(); ++i) {
        far2[2 * i] = far2[2 * i + 1] = call.far[i];
        near2[2 * i] = call.near[i];
        near2[2 * i + 1] = 0.5f * call.near[i];
    }
    WriteAudio("s_far.wav", far2, rate, 2);
    // The two inputs differ in container and sample width as well, so mixing down is also tried on
    // 24-bit FLAC.
    WriteAudio("s_near.flac", near2, rate, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    const std::string inputs = "--far " + Path("s_far.wav").string() + " --near " + Path("s_near.flac").string();

    const Result r = Run("process " + inputs + " -o " + Path("s_out.wav").string() + " --delay 70");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("2 channels mixed down"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("converting 48000 Hz to 16000 Hz"), std::string::npos) << r.err;
    // The output is mono at the microphone's rate, converted back from the processing rate.
    int outRate = 0;
    const std::vector<float> out = ReadAudio("s_out.wav", &outRate);
    EXPECT_EQ(outRate, 48000);
    // The length may differ by two samples because the audio went from 48000 Hz to 16000 Hz and
    // back, and resampling need not return the exact count.
    EXPECT_NEAR(static_cast<double>(out.size()), call.near.size(), 2.0);
    // Mixed down, the microphone is 0.75 of the mono one; the echo is still cancelled.
    double nearMix = 0;
    // The mean of the full and the half-level channel is (1 + 0.5) / 2 = 0.75 of the mono signal,
    // and energy goes with the square, 0.75 * 0.75 = 0.5625. Without this factor the attenuation
    // would come out about 2.5 dB too high, from the mixing alone.
    for (size_t i = 2 * 48000; i < 4 * 48000; ++i)
        nearMix += 0.5625 * call.near[i] * call.near[i];
    EXPECT_GT(10.0 * std::log10(nearMix / Energy(out, 2 * 48000, 4 * 48000)), 10.0);
    // --out-rate still chooses.
    ASSERT_EQ(Run("process -q " + inputs + " -o " + Path("s_16k.wav").string() + " --delay 70 --out-rate 16000").status, 0);
    // Only the rate is wanted. outRate still holds 48000 from the previous file, so a file that
    // can't be opened fails the next check.
    ReadAudio("s_16k.wav", &outRate);
    EXPECT_EQ(outRate, 16000);

    // One channel picked, output converted back to the input's rate.
    const Result back =
        Run("process " + inputs + " -o " + Path("s_back.wav").string() + " --delay 70 --channel 1 --out-rate 48000");
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_NE(back.err.find("using channel 1 of 2"), std::string::npos) << back.err;
    const std::vector<float> restored = ReadAudio("s_back.wav", &outRate);
    EXPECT_EQ(outRate, 48000);
    // Three output samples stand for one at 16000 Hz, so a tolerance of 6 is two samples at the
    // processing rate.
    EXPECT_NEAR(static_cast<double>(restored.size()), static_cast<double>(call.near.size()), 6.0);
}

TEST_F(Cli, FarEndShorterThanNearIsPaddedAndSaid)
{
    constexpr int rate = 8000;
    const Call call = MakeCall(rate, 50.0, 4.0, 3.0);
    // The first 2 s of a 4 s far end; the missing 2 s are what the message must state as 2.00 s.
    WriteAudio("p_far.wav", std::vector<float>(call.far.begin(), call.far.begin() + 2 * rate), rate);
    WriteAudio("p_near.wav", call.near, rate);
    const Result r = Run("process --far " + Path("p_far.wav").string() + " --near " + Path("p_near.wav").string() +
                         " -o " + Path("p_out.wav").string() + " --delay 50");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("p_far.wav: 2.00 s shorter than"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("padded with silence"), std::string::npos) << r.err;
    // The microphone sets the output's length, not the shorter far end.
    EXPECT_EQ(ReadAudio("p_out.wav").size(), call.near.size());
}

// Standard input and output give what files give: WAV and AU stream, FLAC (which needs seeking) is
// kept in a temporary copy, WAV (the default on a pipe) carries a header whose sizes are left at
// their maximum.
TEST_F(Cli, PipesGiveTheSameSamplesAsFiles)
{
    constexpr int rate = 16000;
    const Call call = MakeCall(rate, 60.0, 3.0, 2.5);
    WriteAudio("io_far.wav", call.far, rate);
    WriteAudio("io_near.wav", call.near, rate);
    // 16-bit FLAC is lossless, so it decodes to the same samples as the 16-bit WAV and one
    // reference serves both.
    WriteAudio("io_near.flac", call.near, rate, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    const std::string far = Path("io_far.wav").string();
    ASSERT_EQ(Run("process -q --far " + far + " --near " + Path("io_near.wav").string() + " -o " +
                  Path("io_file.wav").string() + " --delay 60")
                  .status,
              0);
    const std::vector<float> fromFile = ReadAudio("io_file.wav");
    // Guards the comparisons below: ReadAudio returns an empty vector for a file it can't open,
    // and two empty vectors would be equal.
    ASSERT_EQ(fromFile.size(), call.near.size());

    struct Case {
        std::string near, out, received;
    };
    // Real pipes on both sides: neither can be sought, so the lengths are not known ahead.
    for (const Case& c : {Case{"io_near.wav", "-o -", "io_pipe.wav"},
                          Case{"io_near.flac", "-o -", "io_flac.wav"},
                          Case{"io_near.wav", "-o - --out-type au", "io_pipe.au"},
                          Case{"io_near.flac", "--out-type=au -o -", "io_flac.au"},
                          Case{"io_near.wav", "--out-type wav -o -", "io_typed.wav"}}) {
        SCOPED_TRACE(c.near + " " + c.out);
        // cat on both sides makes the tool's standard input and output pipes; a redirection from
        // or to a file would give it something it can seek in.
        const std::string piped = "cat " + Path(c.near).string() + " | " + std::string(ECHOCANCEL_CLI) +
                                  " process -q --far " + far + " --near - " + c.out + " --delay 60 | cat > " +
                                  Path(c.received).string();
        const Result run = RunShell(piped, dir_);
        ASSERT_EQ(run.status, 0) << run.err;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing tens of thousands of
        // samples.
        EXPECT_TRUE(ReadAudio(c.received) == fromFile);
    }
    // The streaming WAV is the file's WAV but for the two sizes.
    const std::string file = ReadText(Path("io_file.wav")), pipe = ReadText(Path("io_pipe.wav"));
    ASSERT_EQ(pipe.size(), file.size());
    // In a WAV header of 44 bytes, the RIFF size is at byte 4 and the data size at byte 40, four
    // bytes each. A pipe can't be sought back to fill them in, so both stay 0xffffffff.
    EXPECT_EQ(pipe.substr(4, 4), std::string(4, '\xff'));
    EXPECT_EQ(pipe.substr(40, 4), std::string(4, '\xff'));
    EXPECT_EQ(pipe.substr(44), file.substr(44));
    // Naming the type must give the same bytes as the default on a pipe, header included.
    EXPECT_EQ(ReadText(Path("io_typed.wav")), pipe);
    // Headerless audio on a pipe cannot be told by its name: the message says what it needs.
    const std::string headerless = "tail -c +45 " + far + " | " + std::string(ECHOCANCEL_CLI) + " process --far " +
                                   far + " --near - -o " + Path("io_raw.wav").string();
    // tail counts bytes from one, so +45 drops the 44 header bytes and sends bare samples.
    const Result raw = RunShell(headerless, dir_);
    EXPECT_NE(raw.status, 0);
    EXPECT_NE(raw.err.find("standard input needs --raw-rate"), std::string::npos) << raw.err;
    // The temporary copy of the FLAC is gone.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_EQ(entry.path().filename().string().find("echocancel-stdin-"), std::string::npos) << entry.path();
}

// The pipelines an audio engineer types: sox and ffmpeg on either side of the tool, their type
// detection on a pipe included; a reader that stops early ends the tool quietly; a terminal is no
// place for audio.
TEST_F(Cli, SoxAndFfmpegPipelinesBothWays)
{
    if (!HaveCommands({"sox", "ffmpeg"}))
        GTEST_SKIP() << "sox or ffmpeg not installed (scripts/install-deps.sh tools)";
    constexpr int rate = 16000;
    const Call call = MakeCall(rate, 60.0, 3.0, 2.5);
    WriteAudio("sx_far.wav", call.far, rate);
    WriteAudio("sx_near.wav", call.near, rate);
    const std::string tool = ECHOCANCEL_CLI, far = Path("sx_far.wav").string(), near = Path("sx_near.wav").string();
    const std::string process = tool + " process -q --far " + far + " --delay 60";
    ASSERT_EQ(Run("process -q --far " + far + " --near " + near + " -o " + Path("sx_file.raw").string() + " --delay 60")
                  .status,
              0);
    const std::string want = ReadText(Path("sx_file.raw"));
    // Two bytes for each sample and nothing more shows that the .raw reference has no header, so
    // it can be compared with the headerless output of sox and ffmpeg.
    ASSERT_EQ(want.size(), call.near.size() * 2);
    struct Case {
        std::string pipeline;
    };
    const std::string raw = " -t raw -e signed -b 16 ";
    for (const Case& c :
         {Case{process + " --near " + near + " -o - | sox - -t raw " + Path("sx_got.raw").string()},
          Case{process + " --near " + near + " -o - | sox -t wav - -t raw " + Path("sx_got.raw").string()},
          Case{process + " --near " + near + " -o - --out-type au | sox -t au - -t raw " + Path("sx_got.raw").string()},
          Case{process + " --near " + near + " -o - | ffmpeg -nostdin -loglevel error -i - -f s16le -y " +
               Path("sx_got.raw").string()},
          Case{"sox " + near + " -t wav - | " + process + " --near - -o " + Path("sx_got.raw").string()},
          Case{"ffmpeg -nostdin -loglevel error -i " + near + " -f wav - | " + process + " --near - -o " +
               Path("sx_got.raw").string()}}) {
        SCOPED_TRACE(c.pipeline);
        // Each pipeline writes the same file; left in place, a good result of the case before
        // would hide a pipeline that writes nothing.
        fs::remove(Path("sx_got.raw"));
        const Result run = RunShell(c.pipeline, dir_);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(ReadText(Path("sx_got.raw")) == want);
    }

    // | head: the reader has what it wanted; no message, the status a filter killed by SIGPIPE has.
    const Result head = RunShell(process + " --near " + near + " -o - | head -c 100 > /dev/null", dir_);
    // 141 is 128 plus 13, the number of SIGPIPE. head itself ends with 0, so the shell has to
    // report the failure of an earlier command in the pipeline for this to be seen.
    EXPECT_EQ(head.status, 141);
    EXPECT_EQ(head.err, "");

    // A terminal: refused before anything is read, saying where audio can go.
    if (const std::optional<Result> typed = RunOnTerminal(process + " --near " + near + " -o -", dir_))
        EXPECT_NE(typed->out.find("standard output is a terminal"), std::string::npos) << typed->out;
}

// Far and near at two rates, each converted on its own; a stereo file with the loudspeaker feed on
// one channel and the microphone on the other; big-endian headerless input. Each gives exactly
// what the same samples give from plain mono files at one rate.
TEST_F(Cli, InputsAtTwoRatesFromChannelsOfOneFileAndBigEndianRaw)
{
    constexpr int rate = 16000;
    const Call call = MakeCall(rate, 60.0, 4.0, 3.2);
    WriteAudio("m_far.wav", call.far, rate);
    WriteAudio("m_near.wav", call.near, rate);
    const std::string far = Path("m_far.wav").string(), near = Path("m_near.wav").string();
    ASSERT_EQ(Run("process -q --far " + far + " --near " + near + " -o " + Path("m_ref.wav").string() + " --delay 60")
                  .status,
              0);
    const std::string reference = ReadText(Path("m_ref.wav"));

    std::vector<float> both(2 * call.far.size());
    for (size_t i = 0; i < call.far.size(); ++i) {
        // The microphone goes to the first channel and the loudspeaker feed to the second. The
        // options count channels from 1, hence --far-channel 2 and --near-channel 1 below.
        both[2 * i] = call.near[i];
        both[2 * i + 1] = call.far[i];
    }
    WriteAudio("m_both.wav", both, rate, 2);
    std::string bigEndian;
    // Reads the samples back from the file instead of using call.near, so that both forms hold the
    // same values, already rounded to 16 bits.
    for (const float v : ReadAudio("m_near.wav")) {
        // Undoes the scaling by 32768 exactly, then puts the high byte first: -0.5 becomes -16384,
        // which is 0xC000 and is stored as C0 00. The unsigned type keeps the shift from carrying
        // the sign.
        const auto s = static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32768.0f)));
        bigEndian += static_cast<char>(s >> 8);
        bigEndian += static_cast<char>(s & 0xff);
    }
    std::ofstream(Path("m_near_be.raw"), std::ios::binary) << bigEndian;
    const std::string stereo = Path("m_both.wav").string();
    for (const std::string& inputs :
         {"--far " + stereo + " --near " + stereo + " --far-channel 2 --near-channel 1",
          "--far " + stereo + " --near " + near + " --far-channel 2",
          "--far " + far + " --near " + Path("m_near_be.raw").string() + " --raw-rate 16000 --raw-endian big"}) {
        SCOPED_TRACE(inputs);
        fs::remove(Path("m_out.wav"));
        const Result r = Run("process -q " + inputs + " -o " + Path("m_out.wav").string() + " --delay 60");
        ASSERT_EQ(r.status, 0) << r.err;
        // Whole files are compared, so the header must match too, not only the samples.
        EXPECT_TRUE(ReadText(Path("m_out.wav")) == reference);
    }

    // The far end and the microphone at two rates: the echo is still cancelled and the output
    // follows the microphone. The call is made at the processing rate and taken up to the files'
    // rates, so that what reaches the canceller is the call again.
    struct Rates {
        int far, near;
    };
    for (const Rates r : {Rates{44100, 16000}, Rates{16000, 48000}, Rates{48000, 8000}}) {
        SCOPED_TRACE(std::to_string(r.far) + " " + std::to_string(r.near));
        // The microphone's rate decides here: 8000 Hz is processed as it is, and the 16000 and
        // 48000 Hz cases at 16000. With a far end of 48000 Hz and a microphone of 8000 Hz, only
        // the far end is converted.
        const int processing = r.near == 8000 ? 8000 : 16000;
        // The talker would start at 10 s in a call of 5 s, so the far end's span covers the call
        // to its end and the local talker's lies outside it.
        const Call c = MakeCall(processing, 60.0, 5.0, 10.0);
        WriteAudio("r_far.wav", AtRate(c.far, processing, r.far), r.far);
        WriteAudio("r_near.wav", AtRate(c.near, processing, r.near), r.near);
        const Result run = Run("process --far " + Path("r_far.wav").string() + " --near " +
                               Path("r_near.wav").string() + " -o " + Path("r_out.wav").string() +
                               " --delay 60 --json " + Path("r.json").string());
        ASSERT_EQ(run.status, 0) << run.err;
        // Checked in both directions: a file at another rate must be announced as converted, and a
        // file already at the processing rate must not be. For 44100 and 16000 Hz that means a
        // line for r_far.wav and none for r_near.wav.
        for (const auto& [name, fileRate] : {std::pair{"r_far.wav", r.far}, std::pair{"r_near.wav", r.near}})
            EXPECT_EQ(run.err.find(std::string(name) + ": converting " + std::to_string(fileRate) + " Hz to " +
                                   std::to_string(processing) + " Hz") != std::string::npos,
                      fileRate != processing)
                << run.err;
        const Json json = ParseJson(ReadText(Path("r.json")));
        EXPECT_EQ(json.at("rates").at("farInput").get<int>(), r.far);
        EXPECT_EQ(json.at("rates").at("input").get<int>(), r.near);
        int outRate = 0;
        const std::vector<float> out = ReadAudio("r_out.wav", &outRate);
        EXPECT_EQ(outRate, r.near);
        EXPECT_NEAR(static_cast<double>(out.size()), 5.0 * r.near, 2.0);
        EXPECT_GT(json.at("summary").at("attenuationDb").get<double>(), 10.0);
    }
}

// File names are bytes: one that is not UTF-8, with a quote and a backslash, still gives valid JSON.
TEST_F(Cli, RunJsonStaysValidWhateverTheFileNames)
{
    constexpr int rate = 8000;
    const Call call = MakeCall(rate, 50.0, 2.0, 1.5);
    // The byte 0xff can't occur in UTF-8. The space after it also ends the escape, since \x takes
    // in every hex digit that follows.
    const std::string far = "n_far\xff \"q\" \\.wav";
    WriteAudio(far, call.far, rate);
    WriteAudio("n_near.wav", call.near, rate);
    const Result r = Run("process -q --far '" + Path(far).string() + "' --near " + Path("n_near.wav").string() +
                         " -o " + Path("n_out.wav").string() + " --delay 50 --json -");
    // --json - puts the JSON on standard output and -q keeps the summary off it, so all of r.out
    // can be parsed as one document.
    ASSERT_EQ(r.status, 0) << r.err;
    Json run;
    ASSERT_NO_THROW(run = ParseJson(r.out)) << r.out.substr(0, 300);
    // The bad byte must appear as U+FFFD, which is EF BF BD in UTF-8, while the quotes and the
    // backslash come back unchanged after unescaping. The run itself had to open the file by its
    // real bytes.
    EXPECT_EQ(run.at("files").at("far").get<std::string>(), Path("n_far\xef\xbf\xbd \"q\" \\.wav").string());
    EXPECT_EQ(run.at("rates").at("input").get<int>(), rate);
}

TEST_F(Cli, FloatInputBeyondFullScaleIsClippedNotWrapped)
{
    constexpr int rate = 8000;
    // The microphone at 1.5 times full scale: wrapping would turn its peaks negative.
    std::vector<float> far(2 * rate, 0.0f), near(2 * rate);
    // 200 Hz at 8000 Hz is 40 samples a period, so the 400 samples checked below hold ten whole
    // periods, with many crests of either sign.
    for (size_t i = 0; i < near.size(); ++i)
        near[i] = 1.5f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 200.0 * i / rate));
    WriteAudio("c_far.wav", far, rate);
    // Must be a float file: 16-bit PCM can't hold values beyond full scale, so the excess would
    // never reach the tool.
    WriteAudio("c_near.wav", near, rate, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const Result r = Run("process --far " + Path("c_far.wav").string() + " --near " + Path("c_near.wav").string() +
                         " -o " + Path("c_out.wav").string() + " --delay 50 -q");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<float> out = ReadAudio("c_out.wav");
    ASSERT_EQ(out.size(), near.size());
    // The start-up frames pass through unchanged: the crest is flat at full scale.
    for (size_t i = 0; i < 400; ++i) {
        // The largest positive 16-bit value is 32767, one step short of 1.0. A peak of 1.5 is
        // 49152, which would wrap to -16384 and read back as -0.5.
        if (near[i] > 1.0f)
            ASSERT_GE(out[i], 32767.0f / 32768.0f) << i;
        // The negative side reaches -32768, which is exactly -1.0, so equality holds here.
        if (near[i] < -1.0f)
            ASSERT_EQ(out[i], -1.0f) << i;
    }
}

TEST_F(Cli, BadInputGetsOneLineNamingTheFileAndLeavesNoOutput)
{
    constexpr int rate = 16000;
    const std::vector<float> speech = SynthesiseSpeech(rate, 1.0, Voice{}, {{0.1, 0.9}}, 0.5);
    WriteAudio("b_far.wav", speech, rate);
    WriteAudio("b_near.wav", speech, rate);
    WriteAudio("b_8k.wav", std::vector<float>(8000, 0.1f), 8000);
    WriteAudio("b_4k.wav", std::vector<float>(4000, 0.1f), 4000);
    // A valid header with no samples, unlike b_zero.wav, which has no bytes at all; the two get
    // different messages.
    WriteAudio("b_nosamples.wav", {}, rate);
    WriteAudio("b_stereo.wav", std::vector<float>(2 * rate, 0.1f), rate, 2);
    std::ofstream(Path("b_text.wav")) << "not audio at all\n";
    std::ofstream(Path("b_zero.wav")).close();
    std::ofstream(Path("b_headerless.raw")) << std::string(3200, '\0');
    // A directory with a name like an audio file: it exists, so the plain check for a missing file
    // doesn't catch it.
    fs::create_directories(Path("b_dir.wav"));
    const std::string far = Path("b_far.wav").string(), near = Path("b_near.wav").string();
    const std::string out = Path("b_out.wav").string();

    struct Case {
        std::string args;
        int status;
        std::string message;
    };
    // The status tells a script where the trouble lies: 2 for the command line, 3 for an input, 4
    // for an output, the JSON report included. The message is matched as a part of the line, so
    // paths in front of it don't matter.
    const std::vector<Case> cases = {
        {"--far " + Path("missing.wav").string() + " --near " + near + " -o " + out, 3, "missing.wav: no such file"},
        {"--far " + far + " --near " + Path("b_text.wav").string() + " -o " + out, 3, "b_text.wav: not an audio format"},
        {"--far " + far + " --near " + Path("b_zero.wav").string() + " -o " + out, 3, "b_zero.wav: empty file"},
        {"--far " + far + " --near " + Path("b_nosamples.wav").string() + " -o " + out, 3, "b_nosamples.wav: empty"},
        {"--far " + Path("b_dir.wav").string() + " --near " + near + " -o " + out, 3, "b_dir.wav: is a directory"},
        {"--far " + Path("b_4k.wav").string() + " --near " + Path("b_4k.wav").string() + " -o " + out, 3,
         "b_4k.wav: sample rate 4000 Hz is below 8000 Hz"},
        {"--far " + Path("b_stereo.wav").string() + " --near " + Path("b_stereo.wav").string() + " --channel 3 -o " + out, 3,
         "b_stereo.wav: has 2 channels, --channel 3 does not exist"},
        {"--far " + Path("b_stereo.wav").string() + " --near " + near + " --far-channel 3 -o " + out, 3,
         "b_stereo.wav: has 2 channels, --far-channel 3 does not exist"},
        {"--far " + far + " --near " + near + " --near-channel 2 -o " + out, 3,
         "b_near.wav: has 1 channel, --near-channel 2 does not exist"},
        {"--far " + far + " --near " + Path("b_headerless.raw").string() + " -o " + out, 3,
         "b_headerless.raw: headerless raw audio needs --raw-rate"},
        {"--far " + far + " --near " + near + " -o " + near, 4, "b_near.wav: is also an input"},
        {"--far " + far + " --near " + near + " -o " + Path("b_out.mp9").string(), 4,
         "b_out.mp9: the tool does not write .mp9 files; it writes .wav .flac .ogg .opus .mp3"},
        {"--far " + far + " --near " + near + " -o " + Path("no/such/dir/x.wav").string(), 4, "cannot create a file in"},
        {"--far " + far + " --near " + near + " -o " + out + " --json " + Path("no/dir/run.json").string(), 4,
         "run.json: cannot create a file in"},
        {"--far " + far + " --near " + near + " -o " + out + " --delay 5", 2, "--delay: 5 is outside 10..1100"},
        {"--far " + far + " --near " + near + " -o " + out + " --frobnicate", 2, "unknown option '--frobnicate'"},
        {"--far " + far + " --near " + near, 2, "missing -o FILE"},
    };
    // One case names the microphone file as the output too, so its bytes are kept here to show
    // after each run that it wasn't overwritten.
    const std::string nearBefore = ReadText(near);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = Run("process " + c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find("echocancel: "), std::string::npos);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Counting the newlines makes sure that one mistake isn't followed by further messages.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Holds for the bad --json path as well: there the audio output is fine by itself but must
        // not be left behind.
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(ReadText(near), nearBefore);
        // Looks through the whole folder for temporary names, so leftovers of earlier tests in the
        // suite would show up here as well.
        for (const auto& entry : fs::directory_iterator(dir_))
            EXPECT_EQ(entry.path().filename().string().find(".echocancel-"), std::string::npos) << entry.path();
    }
}

TEST_F(Cli, InterruptedRunLeavesTheExistingOutputAlone)
{
    constexpr int rate = 16000;
    const Call call = MakeCall(rate, 60.0, 4.0, 3.0);
    WriteAudio("i_far.wav", call.far, rate);
    WriteAudio("i_near.wav", call.near, rate);
    std::ofstream(Path("i_out.wav")) << "previous result";
    const std::string nearBytes = ReadText(Path("i_near.wav"));

    // The near end comes through a pipe that delivers half the file and then stalls.
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    ToolLaunch launch{{"process", "--far", Path("i_far.wav").string(), "--near", "-", "-o", Path("i_out.wav").string(),
                       "--delay", "60"},
                      input[0]};
    ToolProcess child(ECHOCANCEL_CLI, launch, dir_);
    ::close(input[0]);
    // 4 s of 16-bit mono at 16000 Hz is about 128 KB, so half is about 64 KB, just within the
    // usual 65536 bytes of a Linux pipe. A longer call would make this write wait for the tool to
    // read. The write end stays open afterwards, so the tool sees a stall and not the end of
    // input.
    ASSERT_EQ(::write(input[1], nearBytes.data(), nearBytes.size() / 2), static_cast<ssize_t>(nearBytes.size() / 2));
    ::usleep(300000);
    // Sent after a pause of 0.3 s, to give the tool time to start, take in the first half and wait
    // for more.
    child.Signal(SIGINT);
    // The tool must end on the signal alone, with its input still open; never wait for good.
    const Result interrupted = child.Wait(5);
    ::close(input[1]);
    ASSERT_FALSE(interrupted.hung) << "still running 5 s after SIGINT";
    EXPECT_EQ(interrupted.signal, 0);  // it ended itself, having cleaned up
    // 128 plus 2, the number of SIGINT, as shells report it, but returned here by the tool's own
    // exit.
    EXPECT_EQ(interrupted.status, 130);
    EXPECT_EQ(ReadText(Path("i_out.wav")), "previous result");
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find(".echocancel-"), std::string::npos) << entry.path();
}

// The demo knows its echo: the tool's attenuation and the same figure over the frames the
// simulation knows to be far end alone agree within 1.5 dB at both rates.
TEST_F(Cli, DemoWritesItsFilesAndPrintsTheSummaryWithTheTruth)
{
    const Result r8 = Run("demo -q --rate 8000 " + Path("demo8").string());
    ASSERT_EQ(r8.status, 0) << r8.err;
    const nlohmann::json summary8 = nlohmann::json::parse(ReadText(Path("demo8") / "run.json"))["summary"];
    EXPECT_NEAR(summary8["attenuationDb"].get<double>(), summary8["trueAttenuationDb"].get<double>(), 1.5);

    const Result r = Run("demo " + Path("demo").string());
    ASSERT_EQ(r.status, 0) << r.err;
    // The demo gets only a folder name and must create the folder and fill it.
    for (const char* name : {"far.wav", "near.wav", "out.wav", "run.json"})
        EXPECT_TRUE(fs::exists(Path("demo") / name)) << name;
    for (const char* line : {"delay used", "true delay        87.5 ms", "echo attenuation", "true attenuation", "filter energy",
                             "talk state", "suppression"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    const std::string json = ReadText(Path("demo") / "run.json");
    EXPECT_NEAR(JsonNumber(json, "delayMs"), 87.5, 1.0);
    // Quiet: the same files, nothing said.
    const Result quiet = Run("demo -q " + Path("demo_quiet").string());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
    // Two runs must give the same bytes, so the simulated call and the processing may not depend
    // on time or on chance that differs between runs.
    EXPECT_EQ(ReadText(Path("demo_quiet") / "out.wav"), ReadText(Path("demo") / "out.wav"));
    const nlohmann::json summary = nlohmann::json::parse(json)["summary"];
    // The bound is on the true figure; the next check then ties the tool's own figure to it, so
    // together they show a real cancellation that is also reported correctly.
    EXPECT_GT(summary["trueAttenuationDb"].get<double>(), 10.0);
    EXPECT_NEAR(summary["attenuationDb"].get<double>(), summary["trueAttenuationDb"].get<double>(), 1.5);
}

// Options as other tools take them: --name=value and -o=value, the last of a repeated option wins;
// a mistyped name is answered with the one meant, the exit status 2 throughout.
TEST_F(Cli, OptionsTakeTheirValueInEveryFormAndMistypedNamesAreNamed)
{
    constexpr int rate = 8000;
    const Call call = MakeCall(rate, 50.0, 2.0, 1.5);
    WriteAudio("o_far.wav", call.far, rate);
    WriteAudio("o_near.wav", call.near, rate);
    const std::string far = Path("o_far.wav").string(), near = Path("o_near.wav").string();
    ASSERT_EQ(Run("process -q --far " + far + " --near " + near + " -o " + Path("o_ref.wav").string() + " --delay 50")
                  .status,
              0);
    // In the second form --delay 300 comes first and must lose to --delay 50. Taking the first one
    // would change the output and fail the comparison with o_ref.wav.
    for (const std::string& form : {"--far=" + far + " --near=" + near + " -o=" + Path("o_form.wav").string() +
                                        " --delay=50",
                                    "--far " + far + " --near " + near + " --output=" + Path("o_form.wav").string() +
                                        " --delay 300 --delay 50"}) {
        SCOPED_TRACE(form);
        fs::remove(Path("o_form.wav"));
        const Result r = Run("process -q " + form);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadText(Path("o_form.wav")), ReadText(Path("o_ref.wav")));
    }

    struct Case {
        std::string args, message;
    };
    const std::string files = " --far " + far + " --near " + near + " -o " + Path("o_bad.wav").string();
    // A name close to a known one gets a suggestion, while --frobnicate, close to none, gets a
    // pointer to the help. For --out-rat=48000 the message repeats the whole argument but suggests
    // only the name. The last two cases use options that belong to another command or make no
    // sense for delay.
    for (const Case& c : {Case{"process" + files + " --dealy 50", "unknown option '--dealy'; did you mean --delay?"},
                          Case{"process" + files + " --out-rat=48000", "unknown option '--out-rat=48000'; did you mean --out-rate?"},
                          Case{"process" + files + " --frobnicate", "unknown option '--frobnicate' (see echocancel process --help)"},
                          Case{"batch calls.csv --jbos 2", "did you mean --jobs?"},
                          Case{"proces" + files, "unknown command 'proces'; did you mean process?"},
                          Case{"help proces", "no help on 'proces'; did you mean process?"},
                          Case{"process" + files + " --delay", "--delay needs a value"},
                          Case{"process" + files + " --delay=ten", "--delay: 'ten' is not a whole number"},
                          Case{"process" + files + " stray.wav", "unexpected 'stray.wav'"},
                          Case{"delay --far " + far + " --near " + near + " --out-type wav",
                               "--out-type is an option of process"},
                          Case{"delay --far " + far + " --near " + near + " --delay 50", "--delay 50: delay estimates"}}) {
        SCOPED_TRACE(c.args);
        const Result r = Run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Path("o_bad.wav")));
    }
}

TEST_F(Cli, HelpAndVersion)
{
    const Result help = Run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
    // The last form names a file that no test writes: a request for help must win before any input
    // is opened.
    for (const char* asked : {"process --help", "process -h", "help process", "--help process",
                              "process --far x.wav --help"}) {
        SCOPED_TRACE(asked);
        const Result process = Run(asked);
        EXPECT_EQ(process.status, 0);
        EXPECT_NE(process.out.find("--delay MS|auto"), std::string::npos);
    }
    const Result version = Run("--version");
    EXPECT_EQ(version.status, 0);
    // Compares the first line only, so what follows it is free to vary. Without a newline, find
    // gives npos, npos + 1 wraps to 0, and the empty string fails the check.
    EXPECT_EQ(version.out.substr(0, version.out.find('\n') + 1), "echocancel AEC FLOAT PC 0.3.6\n");
    // Nothing asked: a short usage on stderr, nothing on stdout, as other tools answer.
    const Result bare = Run("");
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find("usage: echocancel process"), std::string::npos) << bare.err;
    // Keeps the short usage short: under a quarter of the full help, however that grows.
    EXPECT_LT(bare.err.size(), help.out.size() / 4);
    EXPECT_EQ(Run("frobnicate").status, 2);
    // "--help foo" is "help foo": the same refusal, not the main help with success.
    for (const char* asked : {"--help frobnicate", "help frobnicate"}) {
        SCOPED_TRACE(asked);
        const Result r = Run(asked);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("no help on 'frobnicate'"), std::string::npos) << r.err;
    }
}

TEST_F(Cli, OptionsBeforeTheCommandAreTheCommands)
{
    const Call call = MakeCall(8000, 50.0, 2.0, 1.0);
    WriteAudio("q_far.wav", call.far, 8000);
    WriteAudio("q_near.wav", call.near, 8000);
    const std::string files =
        " --far " + Path("q_far.wav").string() + " --near " + Path("q_near.wav").string() + " --delay 50";
    const Result after = Run("process -q" + files + " -o " + Path("q_after.wav").string());
    const Result before = Run("-q process" + files + " -o " + Path("q_before.wav").string());
    ASSERT_EQ(after.status, 0) << after.err;
    ASSERT_EQ(before.status, 0) << before.err;
    // Shows that the leading -q really took effect, not only that it was accepted.
    EXPECT_EQ(before.out + before.err, "");
    EXPECT_EQ(ReadText(Path("q_before.wav")), ReadText(Path("q_after.wav")));
}

// -v tells on stderr what was read, chosen and measured, and changes no output; -q and -v are one
// setting, the last given counting, as sox takes them.
TEST_F(Cli, VerboseTellsMoreAndChangesNoOutput)
{
    const Call call = MakeCall(8000, 50.0, 3.0, 2.0);
    WriteAudio("v_far.wav", call.far, 8000);
    // The microphone is at 22050 Hz and the far end at 8000 Hz, so both are converted to 16000 Hz
    // and the rates line has something to tell for each.
    WriteAudio("v_near.wav", AtRate(call.near, 8000, 22050), 22050);
    const std::string files = " --far " + Path("v_far.wav").string() + " --near " + Path("v_near.wav").string();
    // The summary's speed is the one line that differs from run to run.
    const auto withoutSpeed = [](const std::string& text) {
        // Drops the whole line with its newline, so that the remaining summaries can be compared
        // as text.
        return std::regex_replace(text, std::regex("  speed [^\n]*\n"), "");
    };
    const Result plain = Run("process" + files + " --delay 50 -o " + Path("v_plain.wav").string());
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Parts of lines expected on stderr, with timings left out because they vary. The window
    // figures follow from the rate: 16384 samples at 16000 Hz are 1.024 s, shown as 1.02, and half
    // of that is the step, 0.51.
    const std::vector<std::string> told = {
        "echocancel: far: " + Path("v_far.wav").string() + ": WAV (Microsoft), 16-bit, 8000 Hz, 1 channel, 3.00 s",
        "echocancel: near: " + Path("v_near.wav").string() + ": WAV (Microsoft), 16-bit, 22050 Hz, 1 channel",
        "echocancel: rates: processing at 16000 Hz; far 8000 -> 16000 Hz, near 22050 -> 16000 Hz, output 16000 -> "
        "22050 Hz (the near end's rate)",
        "echocancel: options: --delay 50, --drift auto, --tag 1",
        "echocancel: output: " + Path("v_verbose.wav").string() + ": WAV (Microsoft), 16-bit, 22050 Hz, 1 channel",
        "echocancel: clock drift: not measured",
        "echocancel: delay estimate over the first 3.00 s",
        "windows of 16384 samples (1.02 s) every 0.51 s",
        "echocancel: delay used: 50 ms (--delay)",
        "echocancel: time: opening, reading ahead, drift and delay estimate",
        "echocancel: time: writing the outputs"};
    // In the second form --verbose follows -q and must override it; in the third the option stands
    // before the command.
    for (const std::string& form :
         {std::string("process -v"), std::string("process -q --verbose"), std::string("-v process")}) {
        SCOPED_TRACE(form);
        fs::remove(Path("v_verbose.wav"));
        const Result verbose = Run(form + files + " --delay 50 -o " + Path("v_verbose.wav").string());
        ASSERT_EQ(verbose.status, 0) << verbose.err;
        EXPECT_EQ(ReadText(Path("v_verbose.wav")), ReadText(Path("v_plain.wav")));
        // The summary contains the output's name, so v_verbose is changed to v_plain first;
        // everything else apart from the speed must be the same.
        EXPECT_EQ(std::regex_replace(withoutSpeed(verbose.out), std::regex("v_verbose"), "v_plain"),
                  withoutSpeed(plain.out));
        for (const std::string& line : told) {
            EXPECT_NE(verbose.err.find(line), std::string::npos) << line << "\n" << verbose.err;
            // Only the first 30 characters are looked for, so a line with the same beginning but
            // other figures counts as told in the plain run too.
            EXPECT_EQ(plain.err.find(line.substr(0, 30)), std::string::npos) << line;
        }
    }
    // The last of them counts: quiet.
    const Result quiet = Run("process -v" + files + " --delay 50 -o " + Path("v_quiet.wav").string() + " -q");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
    EXPECT_EQ(ReadText(Path("v_quiet.wav")), ReadText(Path("v_plain.wav")));

    // delay: the same answer on stdout, the estimate's windows on stderr.
    const Result delay = Run("delay" + files);
    const Result delayVerbose = Run("delay -v" + files);
    // Compared with the plain run and not with 0: what matters is that -v doesn't change the
    // answer, whichever it is.
    EXPECT_EQ(delayVerbose.status, delay.status);
    EXPECT_EQ(delayVerbose.out, delay.out);
    for (const char* line : {"echocancel: rates: estimating at 16000 Hz", "echocancel: delay estimate over the first",
                             "echocancel: clock drift: not measured", "echocancel: time: reading"})
        EXPECT_NE(delayVerbose.err.find(line), std::string::npos) << line << "\n" << delayVerbose.err;
}
