// echocancel batch: how a manifest is read, and a manifest of generated calls run on several
// workers, each row's output byte for byte what `echocancel process` writes for the same files.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "audio/audio_file.h"
#include "audio/frame_source.h"
#include "batch/manifest.h"
#include "support/tool_run.h"
#include "synth/room.h"
#include "synth/speech_synth.h"

namespace fs = std::filesystem;

namespace {

// Tests the manifest reader directly and the batch command through the tool. The Batch fixture
// writes four generated calls as WAV files; a test then writes a manifest naming them, runs the
// tool with Tool, and reads back the outputs, the table, the JSON or standard error. The yardstick
// is the file that a separate process run, or a run with one worker, writes for the same call,
// compared byte for byte. Manifest rows that must fail are mixed with good ones to show that the
// good ones are unaffected.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(Manifest, RowsFieldsAndDelays)
{
    // The byte order mark is a literal of its own because a hex escape takes as many hex digits as
    // follow: joined to the header, \xBF would swallow the F of Far.
    const std::string text =
        "\xEF\xBB\xBF" "Far,Near,Output,Delay\r\n"
        "\n"
        "# a comment\n"
        "a_far.wav,a_near.wav,a_out.wav,120\r\n"
        "  b_far.wav , b_near.wav ,b_out.wav\n"
        "\"c, far.wav\",\"say \"\"hi\"\".wav\",/abs/c_out.wav,auto\n"
        "d_far.wav,d_near.wav,d_out.wav,\n";
    const std::vector<ManifestRow> rows = ParseManifest(text, "base");
    ASSERT_EQ(rows.size(), 4u);
    struct Expected { int line; std::string far, near, out; std::optional<int> delay; };
    const Expected expected[] = {
        {4, "base/a_far.wav", "base/a_near.wav", "base/a_out.wav", 120},
        {5, "base/b_far.wav", "base/b_near.wav", "base/b_out.wav", std::nullopt},
        {6, "base/c, far.wav", "base/say \"hi\".wav", "/abs/c_out.wav", std::nullopt},
        {7, "base/d_far.wav", "base/d_near.wav", "base/d_out.wav", std::nullopt},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].error, "");
        EXPECT_EQ(rows[i].line, expected[i].line);
        EXPECT_EQ(rows[i].far, expected[i].far);
        EXPECT_EQ(rows[i].near, expected[i].near);
        EXPECT_EQ(rows[i].out, expected[i].out);
        EXPECT_EQ(rows[i].delayMs, expected[i].delay);
    }
    // Without a header the first row is data.
    EXPECT_EQ(ParseManifest("x.wav,y.wav,z.wav,10\n", "").at(0).delayMs, 10);
}

TEST(Manifest, ABadRowIsMarkedAndTheOthersStay)
{
    struct Case { std::string row; std::string error; };
    // The delay limits are tried from outside on both sides, 5 and 1101. 99999999999 does not fit
    // a 32-bit int and still has to be reported as out of range with its digits intact.
    const Case cases[] = {
        {"a.wav,b.wav", "found 2 fields"},
        {"a.wav,b.wav,c.wav,100,extra", "found 5 fields"},
        {"a.wav,b.wav,c.wav,5", "delay 5 ms is outside 10..1100"},
        {"a.wav,b.wav,c.wav,1101", "delay 1101 ms is outside 10..1100"},
        {"a.wav,b.wav,c.wav,99999999999", "delay 99999999999 ms is outside 10..1100"},
        {"a.wav,b.wav,c.wav,12ms", "delay '12ms' is not a whole number"},
        {"a.wav;b.wav;c.wav;100", "separated by ';': the manifest takes commas"},
        {"a.wav,,c.wav", "near file name is empty"},
        {"\"a.wav,b.wav,c.wav", "not closed"},
        {"\"a\"x.wav,b.wav,c.wav", "after a closing quote"},
        {"-,b.wav,c.wav", "standard input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const std::vector<ManifestRow> rows = ParseManifest("ok1.wav,n.wav,o1.wav\n" + c.row + "\nok2.wav,n.wav,o2.wav\n", "");
        // Three rows even for the quote that is not closed: it must end with its own line, or it
        // would take in the row after it.
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].error, "");
        EXPECT_NE(rows[1].error.find(c.error), std::string::npos) << rows[1].error;
        EXPECT_EQ(rows[1].line, 2);
        EXPECT_EQ(rows[2].error, "");
    }
}

class Batch : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time apart. A folder left by an
        // earlier process with the same id is cleared first.
        dir = fs::temp_directory_path() / ("echocancel_batch_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "calls");
        // Distinct calls: rates, rooms, lengths, a far end shorter than its microphone signal.
        struct Call { int rate; double seconds; double delayMs; uint64_t seed; double farCut; };
        const Call calls[] = {{16000, 6.0, 60.0, 1, 0.0}, {8000, 5.0, 140.0, 2, 0.0},
                              {16000, 4.5, 35.0, 3, 1.0}, {16000, 5.5, 200.0, 4, 0.0}};
        for (size_t k = 0; k < std::size(calls); ++k) {
            const Call& c = calls[k];
            // The far end speaks from 0.3 to 2.8 s and again from 3.3 s, and the talker below from
            // 2.2 to 3.6 s, so both talk at once from 2.2 to 2.8 s and from 3.3 to 3.6 s.
            const std::vector<float> far = SynthesiseSpeech(c.rate, c.seconds, Voice{110.0 + 20 * k, 1.0, c.seed},
                                                            {{0.3, 2.8}, {3.3, c.seconds}}, 0.6);
            const std::vector<float> talker =
                SynthesiseSpeech(c.rate, c.seconds, Voice{200.0, 1.15, c.seed + 10}, {{2.2, 3.6}}, 0.5);
            const std::vector<float> echo = Echo(MakeRoom(c.rate, c.delayMs, 0.3, c.seed), far);
            const std::vector<float> noise = BackgroundNoise(c.rate, c.seconds, 0.002, c.seed + 20);
            std::vector<float> near(far.size());
            for (size_t i = 0; i < near.size(); ++i)
                near[i] = echo[i] + talker[i] + noise[i];
            const std::string name = "calls/" + std::to_string(k);
            // For the third call farCut takes 1.0 * 16000 = 16000 samples off the end of the far
            // file. The echo was made from the uncut signal, so the microphone file keeps its full
            // length and content.
            WriteWav(dir / (name + "_far.wav"), std::span<const float>(far).first(far.size() - size_t(c.farCut * c.rate)), c.rate);
            WriteWav(dir / (name + "_near.wav"), near, c.rate);
        }
    }
    void TearDown() override { fs::remove_all(dir); }

    static void WriteWav(const fs::path& path, std::span<const float> samples, int rate)
    {
        OutputFile file(path.string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate);
        std::vector<int16_t> pcm(samples.size());
        for (size_t i = 0; i < samples.size(); ++i)
            pcm[i] = ToSample(samples[i]);
        file.Write(pcm);
        file.Commit();
    }

    // Runs the tool in dir (or a folder in it); returns its exit status, with its standard output in `out`.
    int Tool(const std::string& args, std::string* out = nullptr, const std::string& folder = ".")
    {
        // The tool starts in the given folder, against which relative names in the arguments are
        // resolved. Its standard error ends up in stderr.txt in dir, where the tests read it after
        // the call.
        const ToolResult result = RunTool(ECHOCANCEL_CLI, args, dir, dir / folder);
        if (out != nullptr)
            *out = result.out;
        return result.status;
    }

    // Replaces any earlier calls.csv; the temporary stream closes the file before the tool is
    // started.
    void WriteManifest(const std::string& text) { std::ofstream(dir / "calls.csv") << text; }

    fs::path dir;
};

TEST_F(Batch, EachRowGivesWhatProcessGivesAndFailingRowsDoNotStopTheOthers)
{
    // Paths are relative to the manifest's folder; the batch runs from another one.
    fs::create_directories(dir / "elsewhere");
    WriteManifest("far,near,output,delay\n"
                  "calls/0_far.wav,calls/0_near.wav,out/0.wav,60\n"
                  "calls/1_far.wav,calls/1_near.wav,out/1.wav\n"
                  "calls/missing_far.wav,calls/1_near.wav,out/missing.wav,100\n"
                  "calls/2_far.wav,calls/2_near.wav,out/2.wav,auto\n"
                  "calls/3_far.wav,calls/3_near.wav,out/0.wav,200\n"
                  "calls/3_far.wav,calls/3_near.wav,out/3.wav,5\n"
                  "calls/3_far.wav,calls/3_near.wav,out/3.wav,200\n");
    std::string table;  // out/ is not there: the batch makes it
    // Exit status 1 says that some rows failed. The manifest and JSON names are relative to the
    // folder the tool runs in, unlike the names inside the manifest.
    EXPECT_EQ(Tool("batch ../calls.csv -j 3 --json ../batch.json", &table, "elsewhere"), 1) << ReadFile(dir / "stderr.txt");

    const std::string json = ReadFile(dir / "batch.json");
    EXPECT_EQ(Count(json, "\"status\":\"ok\""), 4u) << json;
    EXPECT_EQ(Count(json, "\"status\":\"failed\""), 3u) << json;
    EXPECT_NE(json.find("\"totals\":{\"rows\":7,\"ok\":4,\"failed\":3"), std::string::npos) << json;
    EXPECT_NE(json.find("also the output of line 2"), std::string::npos);
    EXPECT_NE(json.find("delay 5 ms is outside"), std::string::npos);
    EXPECT_NE(table.find("7 rows, 4 ok, 3 failed, 3 workers"), std::string::npos) << table;
    EXPECT_NE(table.find("missing_far.wav"), std::string::npos) << table;
    EXPECT_FALSE(fs::exists(dir / "out/missing.wav"));

    struct Row { std::string call, out, delay; };
    // The row for call 1 gave no delay and is compared with auto, so leaving the field out must
    // mean the same.
    for (const Row r : {Row{"0", "0", "60"}, {"1", "1", "auto"}, {"2", "2", "auto"}, {"3", "3", "200"}}) {
        SCOPED_TRACE(r.call);
        const std::string alone = "alone_" + r.out + ".wav";
        ASSERT_EQ(Tool("process -q --far calls/" + r.call + "_far.wav --near calls/" + r.call + "_near.wav -o " + alone +
                       " --delay " + r.delay),
                  0);
        const std::string batchOut = ReadFile(dir / "out" / (r.out + ".wav"));
        // A WAV header is commonly 44 bytes, so this asks for real audio and keeps two empty or
        // missing files from passing as equal.
        EXPECT_GT(batchOut.size(), 44u * 100);
        // EXPECT_TRUE on the comparison, since EXPECT_EQ would print both binary files when they
        // differ.
        EXPECT_TRUE(batchOut == ReadFile(dir / alone));
    }
}

// One worker takes the rows two at a time, their cancellers processing frames together: rows of both
// rates side by side, and partners that fail before their first frame (a missing far end, a near end
// that is not audio), leave every row's output what process writes.
TEST_F(Batch, PairedRowsGiveWhatProcessGivesWhateverTheirPartnerDoes)
{
    std::ofstream(dir / "calls/broken_near.wav") << "not audio at all\n";
    WriteManifest("calls/0_far.wav,calls/0_near.wav,p/0.wav,60\n"
                  "calls/1_far.wav,calls/1_near.wav,p/1.wav,140\n"
                  "calls/missing_far.wav,calls/1_near.wav,p/missing.wav,100\n"
                  "calls/2_far.wav,calls/2_near.wav,p/2.wav,35\n"
                  "calls/3_far.wav,calls/broken_near.wav,p/broken.wav,200\n"
                  "calls/3_far.wav,calls/3_near.wav,p/3.wav,200\n");
    std::string table;
    EXPECT_EQ(Tool("batch calls.csv -j 1", &table), 1) << ReadFile(dir / "stderr.txt");
    EXPECT_NE(table.find("6 rows, 4 ok, 2 failed"), std::string::npos) << table;
    EXPECT_FALSE(fs::exists(dir / "p/missing.wav"));
    EXPECT_FALSE(fs::exists(dir / "p/broken.wav"));
    struct Row {
        std::string call, delay;
    };
    for (const Row r : {Row{"0", "60"}, {"1", "140"}, {"2", "35"}, {"3", "200"}}) {
        SCOPED_TRACE(r.call);
        // Has to stop the test on failure, because alone.wav is reused and would still hold the
        // previous call's output.
        ASSERT_EQ(Tool("process -q --far calls/" + r.call + "_far.wav --near calls/" + r.call +
                       "_near.wav -o alone.wav" + " --delay " + r.delay),
                  0);
        const std::string paired = ReadFile(dir / "p" / (r.call + ".wav"));
        EXPECT_GT(paired.size(), 44u * 100);
        EXPECT_TRUE(paired == ReadFile(dir / "alone.wav"));
    }
}

// -q leaves out the table and the rows that succeeded, never a failure; every row's folder is made.
TEST_F(Batch, QuietTellsOnlyTheRowsThatFailed)
{
    WriteManifest("calls/0_far.wav,calls/0_near.wav,q/new/deeper/0.wav,60\n"
                  "calls/missing_far.wav,calls/1_near.wav,q/1.wav,60\n"
                  "calls/2_far.wav,calls/2_near.wav,q/other/2.wav,60\n");
    std::string out;
    EXPECT_EQ(Tool("batch calls.csv -q -j 2", &out), 1);
    EXPECT_EQ(out, "");
    const std::string err = ReadFile(dir / "stderr.txt");
    // One newline means one message: the failed row's, with nothing about the two that succeeded.
    EXPECT_EQ(Count(err, "\n"), 1u) << err;
    EXPECT_NE(err.find("line 2 calls/1_near.wav: failed: "), std::string::npos) << err;
    EXPECT_NE(err.find("missing_far.wav: no such file"), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(dir / "q/new/deeper/0.wav"));
    EXPECT_TRUE(fs::exists(dir / "q/other/2.wav"));
}

TEST_F(Batch, WorkersAndSharesDoNotChangeTheOutput)
{
    // Rows that all start at once on many workers, or split into shares, give what one worker gives.
    std::string manifest;
    for (int k = 0; k < 4; ++k)
        manifest += "calls/" + std::to_string(k) + "_far.wav,calls/" + std::to_string(k) + "_near.wav,out/" +
                    std::to_string(k) + ".wav,120\n";
    WriteManifest(manifest);
    // Makes the folder in advance, unlike the tests above, which leave that to the tool.
    fs::create_directories(dir / "out");
    ASSERT_EQ(Tool("batch calls.csv -j 1 -q"), 0);
    std::vector<std::string> single;
    // Read into memory now, because the runs below write to the same file names.
    for (int k = 0; k < 4; ++k)
        single.push_back(ReadFile(dir / "out" / (std::to_string(k) + ".wav")));

    for (const std::string args : {"-j 4", "-j 2 --shard 1/2", "-j2 --shard 2/2"}) {
        SCOPED_TRACE(args);
        ASSERT_EQ(Tool("batch calls.csv -q " + args), 0) << ReadFile(dir / "stderr.txt");
    }
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(ReadFile(dir / "out" / (std::to_string(k) + ".wav")) == single[k]);
    }
    // Shares are disjoint and together cover the manifest.
    std::string shareJson;
    ASSERT_EQ(Tool("batch calls.csv -q --shard 2/3 --json -", &shareJson), 0);
    EXPECT_EQ(Count(shareJson, "\"line\":"), 1u);
    EXPECT_NE(shareJson.find("\"line\":2,"), std::string::npos) << shareJson;
    // The exit statuses differ by cause: 2 for a share number beyond the number of shares, 3 for a
    // manifest that is not there, against 1 for failed rows.
    EXPECT_EQ(Tool("batch calls.csv --shard 4/3"), 2);
    EXPECT_EQ(Tool("batch missing.csv"), 3);
}
