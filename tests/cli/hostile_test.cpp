// The tool under attack: hostile files and situations through the real binary. Every run is bounded
// in time (a hang fails the row); each row checks the exit status, the message, that a failed run
// left no output and no temporary, and that existing outputs are byte for byte as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files/json.h"
#include "synth/room.h"
#include "synth/speech_synth.h"
#include "support/tool_run.h"

namespace fs = std::filesystem;

namespace {

// Runs the real command-line binary as a child process against broken files, full disks, pipes,
// links and signals, and judges it by exit status, output text and what it leaves on disk. The
// fixture builds one scratch folder and a matching far and near recording, which the tests share.
// A test stages its files, starts the tool through Run or Child, and compares the folder before
// and after. Because the folder lives as long as the suite, files from one run stay visible to
// later checks, and several steps depend on the order in which they were written.
constexpr int kRate = 16000;

using Result = ToolResult;
using Launch = ToolLaunch;

// The tool as a process of its own, its output kept under dir.
struct Child : ToolProcess {
    // Fixes the binary to ECHOCANCEL_CLI and hands the launch settings and output folder through
    // unchanged, so a test that needs the process id while the tool runs uses this type directly
    // instead of Run.
    Child(const Launch& launch, const fs::path& dir) : ToolProcess(ECHOCANCEL_CLI, launch, dir) {}
};

// Truncates whatever the file held. The stream is a temporary, so it is flushed and closed at the
// end of the statement and a child started on the next line sees the full content.
void WriteBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// 16-bit (or 32-bit float) PCM WAV written by hand, so that the header may say what it likes.
std::string RiffWav(int rate, const std::string& data, int64_t declaredDataBytes = -1, bool isFloat = false)
{
    // A negative declaredDataBytes means the header tells the true length. A caller can also
    // declare more than it supplies: truncated.wav declares 64000 bytes and carries 32000.
    const int bits = isFloat ? 32 : 16;
    const uint32_t dataBytes = declaredDataBytes >= 0 ? static_cast<uint32_t>(declaredDataBytes)
                                                       : static_cast<uint32_t>(data.size());
    std::string h;
    // Integers go out in the machine's own byte order. RIFF fields are little-endian, so the
    // header comes out right on a little-endian host.
    auto u32 = [&](uint32_t v) { h.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { h.append(reinterpret_cast<const char*>(&v), 2); };
    h += "RIFF";
    // The RIFF size counts what follows this field: 4 bytes for WAVE, 24 for the fmt chunk and 8
    // for the data chunk's head make 36, plus the data. It follows the declared length, so both
    // sizes in the header agree with each other even when the data is short.
    u32(36 + dataBytes);
    h += "WAVEfmt ";
    u32(16);
    // Format code 3 is IEEE float and 1 is integer PCM, so the code has to change together with
    // the bit depth.
    u16(isFloat ? 3 : 1);
    u16(1);
    u32(static_cast<uint32_t>(rate));
    // Bytes per second for one channel. The product is unsigned: at 2147483647 Hz and 2 bytes it
    // is 4294967294, which still fits in 32 bits.
    u32(static_cast<uint32_t>(rate) * (bits / 8));
    u16(bits / 8);
    u16(bits);
    h += "data";
    u32(dataBytes);
    return h + data;
}

std::string Pcm16(const std::vector<float>& x)
{
    std::string out(x.size() * 2, '\0');
    for (size_t i = 0; i < x.size(); ++i) {
        // The upper clamp stops short of 1.0 because 1.0 * 32768 is 32768, one more than int16_t
        // can hold. 0.99997 * 32768 rounds to 32767, while -1.0 maps exactly to -32768.
        const int16_t v = static_cast<int16_t>(std::lround(std::clamp(x[i], -1.0f, 0.99997f) * 32768.0f));
        std::memcpy(&out[2 * i], &v, 2);
    }
    return out;
}

void WriteAudio(const fs::path& path, const std::vector<float>& x, int format)
{
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // A fatal assertion returns from this function alone, which is why it returns void. The
    // calling test goes on, with a failure recorded.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // With normalisation on, floats in -1..1 are scaled to the full range of the integer formats
    // used here.
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    sf_write_float(file, x.data(), static_cast<sf_count_t>(x.size()));
    sf_close(file);
}

// Frames in an audio file, -1 when it cannot be read.
int64_t AudioFrames(const fs::path& path)
{
    // libsndfile wants the format field zero when it opens a self-describing file for reading, and
    // fills the structure in itself. That is why info.frames can still be read after the file is
    // closed.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return -1;
    sf_close(file);
    return info.frames;
}

void Feed(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // A write to a pipe may take just part of the bytes, so the loop resumes at the offset
        // reached. Any error ends the feeding silently, and the test then judges the tool by its
        // own result.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Waits until a pipe holds `bytes` unread (the writer is then blocked on a full pipe) or time is up.
void AwaitFullPipe(int fd, int bytes)
{
    // At most 500 polls of 10 ms, about 5 seconds. The caller is not told which way the wait
    // ended; the checks on the run show it.
    for (int i = 0; i < 500; ++i) {
        int queued = 0;
        // FIONREAD reports the unread bytes without taking them, so the pipe stays full and the
        // writer stays blocked.
        if (::ioctl(fd, FIONREAD, &queued) == 0 && queued >= bytes)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Fixture whose folder and recordings are static: built once before the first test and removed
// after the last. Tests therefore see each other's files, and a new test should pick file names
// that do not collide.
class Hostile : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/echocancel-hostile-test-XXXXXX";
        // mkdtemp fills in the X characters of the array in place, so pattern holds the real
        // folder name when it is copied to dir_.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Two seconds at kRate give 32000 samples. The expected lengths of 2 * kRate frames and
        // the 2.00 s in the truncation messages rest on this duration.
        far_ = SynthesiseSpeech(kRate, 2.0, Voice{120.0, 1.0, 3}, {{0.2, 1.8}}, 0.6);
        const std::vector<float> echo = Echo(MakeRoom(kRate, 60.0, 0.3, 4), far_);
        // The near end is cut to the far end's length, and the loop reads the echo at each of
        // those indices, so Echo has to return at least that many samples.
        near_.resize(far_.size());
        for (size_t i = 0; i < near_.size(); ++i)
            near_[i] = echo[i] + 0.001f * static_cast<float>(std::sin(0.37 * i));
        WriteAudio(P("far.wav"), far_, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        WriteAudio(P("near.wav"), near_, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    }
    // remove_all deletes symbolic links themselves and not their targets, so the links to
    // /dev/zero placed in the folder do not touch the device.
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static fs::path P(const std::string& name) { return dir_ / name; }
    static std::string S(const std::string& name) { return P(name).string(); }

    // Starts the tool and blocks until it ends or the time is up; a run that overstays shows up as
    // hung in the result. Tests that must act while the tool runs create a Child themselves.
    static Result Run(const std::vector<std::string>& args, double seconds = 60.0)
    {
        Child child(Launch{args}, dir_);
        return child.Wait(seconds);
    }

    // The outputs of a run that must not exist afterwards, or must be as they were.
    static void ExpectNoTemporaries()
    {
        // Walks the whole scratch folder, so a temporary left by any earlier run also fails here.
        // A test that plants such a name itself has to remove it before calling this. The scratch
        // folder's own name does not count, as just the entries below it are looked at.
        for (const auto& entry : fs::recursive_directory_iterator(dir_))
            EXPECT_EQ(entry.path().filename().string().find(".echocancel-"), std::string::npos) << entry.path();
    }

    // Extra arguments go after the defaults, and many rows pass a second --near. They rely on the
    // later one winning: the row for rate0.wav expects a message about that file, not near.wav.
    static std::vector<std::string> Process(const std::vector<std::string>& more)
    {
        std::vector<std::string> args = {"process", "--far", S("far.wav"), "--near", S("near.wav"), "--delay", "60"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    static fs::path dir_;
    static std::vector<float> far_, near_;
};

fs::path Hostile::dir_;
std::vector<float> Hostile::far_, Hostile::near_;

// One line of the table. The three lists hold names relative to the scratch folder, and lists left
// out at the end of an initialiser are empty, so a row states just what applies to it.
struct Row {
    std::string name;
    // A callable and not a finished result, so that the run starts after the loop has recorded the
    // files listed in intact.
    std::function<Result()> run;
    int status;
    std::string message;                // found in stderr
    std::vector<std::string> intact;    // existing files that must keep every byte
    std::vector<std::string> absent;    // files that must not appear
    std::vector<std::string> present;   // files a successful run writes
};

}  // namespace

// Stages the inputs, builds the table, then runs the rows in order. The keep.* files are shared by
// many rows, but their bytes are recorded afresh before each one, so a row that damages a file is
// the one that fails.
TEST_F(Hostile, EveryRowEndsWithItsStatusAndMessageAndLosesNothing)
{
    // The 32000 near-end samples as 64000 bytes, the payload shared by the WAV files with false
    // headers.
    const std::string pcm = Pcm16(near_);
    // Hostile inputs.
    WriteBytes(P("truncated.wav"), RiffWav(kRate, pcm.substr(0, pcm.size() / 2), static_cast<int64_t>(pcm.size())));
    WriteBytes(P("rate0.wav"), RiffWav(0, pcm));
    // The largest rate a signed 32-bit value can hold, which reaches the tool's upper limit check
    // instead of its check for zero.
    WriteBytes(P("ratemax.wav"), RiffWav(std::numeric_limits<int32_t>::max(), pcm));
    int nans = 0, infinities = 0;
    {
        std::string floats(near_.size() * 4, '\0');
        for (size_t i = 0; i < near_.size(); ++i) {
            float v = near_[i];
            // The first test wins, so index 0, a multiple of both numbers, counts once as NaN.
            // Over 32000 samples this gives 330 NaNs and 82 infinities. The signs alternate: index
            // 389 is odd and gets plus, 778 is even and gets minus. The counters feed the expected
            // message below.
            if (i % 97 == 0)
                v = std::numeric_limits<float>::quiet_NaN(), ++nans;
            else if (i % 389 == 0)
                v = (i % 2 ? 1 : -1) * std::numeric_limits<float>::infinity(), ++infinities;
            std::memcpy(&floats[4 * i], &v, 4);
        }
        WriteBytes(P("nan.wav"), RiffWav(kRate, floats, -1, true));
    }
    WriteAudio(P("full.flac"), near_, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    {
        // The first half of the bytes keeps the header, which still declares 32000 frames. How
        // many frames survive depends on the compression, so the expected message stops before
        // that number.
        const std::string flac = ReadText(P("full.flac"));
        WriteBytes(P("truncated.flac"), flac.substr(0, flac.size() / 2));
    }
    // Gives the endless device an ordinary path ending in .raw, so it can be passed as an input
    // file that has no end.
    fs::create_symlink("/dev/zero", P("zero.raw"));
    WriteBytes(P("keep.wav"), "an earlier result");
    WriteBytes(P("keep.json"), "{\"an earlier\": \"run\"}");
    WriteBytes(P("keep.html"), "<p>an earlier report</p>");
    // Despite its name, nothing locks this folder. It serves as an output path that is already a
    // directory.
    fs::create_directories(P("locked"));
    const std::string keep = S("keep.wav");
    // The start of a manifest row: far end, near end, and a trailing comma ready for the output
    // path.
    const std::string pair = S("far.wav") + "," + S("near.wav") + ",";
    WriteBytes(P("rows.csv"), pair + S("b_out.wav") + ",60\n");
    WriteBytes(P("keeps.csv"), pair + keep + ",60\n" + pair + keep + ",60\n");
    // A manifest that ends in .wav because its single row names the manifest's own path as output.
    WriteBytes(P("self.wav"), pair + S("self.wav") + ",60\n");
    // The far end does not exist and neither does the output's folder, which shows whether a
    // folder is made before the inputs are checked.
    WriteBytes(P("nofar.csv"), S("missing_far.wav") + "," + S("near.wav") + "," + S("made_for_nothing/out.wav") + "\n");

    // Building the table starts no run, but it does fix the messages, so the NaN and infinity
    // counts must be final by now. The lambdas capture locals by reference and are called within
    // this test. In the last row, 251 + 4 characters make 255, the usual limit for a file name on
    // Linux, so a temporary cannot be named by simply adding to the output's name.
    const std::vector<Row> rows = {
        {"truncated WAV: processed as far as it goes, with the declared and the actual length",
         [&] { return Run(Process({"-o", S("t_out.wav"), "--near", S("truncated.wav")})); }, 0,
         "truncated.wav: truncated: the header declares 2.00 s (32000 frames) but the file holds 1.00 s (16000 frames)",
         {}, {}, {"t_out.wav"}},
        {"truncated FLAC: found short when its reading ends",
         [&] { return Run(Process({"-o", S("tf_out.wav"), "--near", S("truncated.flac")})); }, 0,
         "truncated.flac: truncated: the header declares 2.00 s (32000 frames) but the file holds", {}, {},
         {"tf_out.wav"}},
        {"0 Hz in the header", [&] { return Run(Process({"-o", keep, "--near", S("rate0.wav")})); }, 3,
         "rate0.wav: the header gives a sample rate of 0 Hz", {"keep.wav"}},
        {"2147483647 Hz in the header", [&] { return Run(Process({"-o", keep, "--near", S("ratemax.wav")})); }, 3,
         "ratemax.wav: sample rate 2147483647 Hz is above 768000 Hz", {"keep.wav"}},
        {"NaN and infinite float samples",
         [&] { return Run(Process({"-o", S("n_out.wav"), "--near", S("nan.wav")})); }, 0,
         "nan.wav: " + std::to_string(nans) + " NaN samples read as silence; " + std::to_string(infinities) +
             " infinite samples read as full scale",
         {}, {}, {"n_out.wav"}},
        {"--channel beyond a mono file's one", [&] { return Run(Process({"-o", keep, "--channel", "2"})); }, 3,
         "far.wav: has 1 channel, --channel 2 does not exist", {"keep.wav"}},
        {"/dev/zero as raw far end: a stream, not empty; the run ends with the near end",
         [&] {
             // Becomes the child's standard input, which --far - reads. The test closes its own
             // copy once the child has started.
             const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
             Child child(Launch{{"process", "--far", "-", "--raw-rate", "16000", "--near", S("near.wav"), "-o",
                                 S("z_out.wav"), "--delay", "60"},
                                zero},
                         dir_);
             ::close(zero);
             return child.Wait();
         },
         0, "", {}, {}, {"z_out.wav"}},
        {"/dev/zero as raw near end never ends: SIGTERM stops it",
         [&] {
             // The Process defaults come first, so --near appears twice here and the endless link
             // is the one that must count.
             Child child(Launch{Process({"--near", S("zero.raw"), "--raw-rate", "16000", "-q", "-o", keep, "--json",
                                         S("keep.json")})},
                         dir_);
             // Gives the tool time to be inside its run when the signal lands. A process killed by
             // an unhandled SIGTERM would be reported as 128 + 15 = 143, not the 130 this row
             // expects.
             std::this_thread::sleep_for(std::chrono::milliseconds(500));
             ::kill(child.Pid(), SIGTERM);
             return child.Wait(10);
         },
         130, "interrupted; no output file was replaced", {"keep.wav", "keep.json"}},
        {"--json on a full disk", [&] { return Run(Process({"-o", keep, "--json", "/dev/full"})); }, 4,
         "/dev/full: write failed: No space left on device", {"keep.wav"}},
        {"--report on a full disk", [&] { return Run(Process({"-o", keep, "--json", S("keep.json"), "--report", "/dev/full"})); },
         4, "/dev/full: write failed: No space left on device", {"keep.wav", "keep.json"}},
        {"an output that is a folder", [&] { return Run(Process({"-o", S("locked"), "--out-type", "wav"})); }, 4,
         "locked: is a directory"},
        {"delay on a 0 Hz header", [&] { return Run({"delay", "--far", S("far.wav"), "--near", S("rate0.wav")}); }, 3,
         "rate0.wav: the header gives a sample rate of 0 Hz"},
        {"a dangling link as the output: the file it names is created, the link stays",
         [&] {
             // A relative target is resolved from the folder that holds the link, so the run has
             // to create made.wav in the scratch folder.
             fs::create_symlink("made.wav", P("dangling.wav"));
             return Run(Process({"-q", "-o", S("dangling.wav")}));
         },
         0, "", {}, {}, {"made.wav"}},
        {"--json cannot be put in place after the audio was: the audio and the report come back",
         [&] {
             int input[2];
             // Close-on-exec keeps the child from inheriting the write end. Holding it, the child
             // would be a writer to its own input and would not see the end of the file.
             EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
             Child child(Launch{{"process", "--far", S("far.wav"), "--near", "-", "--delay", "60", "-o", keep,
                                 "--report", S("keep.html"), "--json", S("late/run.json")},
                                input[0]},
                         dir_);
             ::close(input[0]);
             const std::string wav = ReadText(P("near.wav"));
             fs::create_directories(P("late"));
             // With half of the WAV delivered and the pipe still open, the child has to wait for
             // more. That holds the run open while the JSON path is turned into a folder.
             Feed(input[1], wav.substr(0, wav.size() / 2));
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
             // The JSON's name becomes a folder while the run is going.
             fs::create_directories(P("late/run.json"));
             // The rest of the audio and the close that follows let the run reach its end, where
             // putting the JSON in place fails after the other outputs were handled.
             Feed(input[1], wav.substr(wav.size() / 2));
             ::close(input[1]);
             return child.Wait();
         },
         4, "late/run.json: cannot put the output in place", {"keep.wav", "keep.html"}},
        {"SIGINT while the JSON is being written to a pipe nobody reads",
         [&] {
             int output[2];
             EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
             ::fcntl(output[0], F_SETPIPE_SZ, 4096);
             Child child(Launch{Process({"-o", keep, "--report", S("keep.html"), "--json", "-"}), -1, output[1]}, dir_);
             ::close(output[1]);
             // The pipe was shrunk to 4096 bytes, so that many unread bytes mean it is full. The
             // signal then meets the child in the middle of writing, not before or after.
             AwaitFullPipe(output[0], 4096);
             ::kill(child.Pid(), SIGINT);
             // The read end stays open until the child has ended. Closing it earlier would make
             // the write fail as a broken pipe, and the row would no longer test the signal.
             Result r = child.Wait(10);
             ::close(output[0]);
             return r;
         },
         130, "interrupted; no output file was replaced", {"keep.wav", "keep.html"}},
        {"SIGINT while the report is being written to a FIFO nobody reads",
         [&] {
             ::mkfifo(S("report.fifo").c_str(), 0644);
             Child child(Launch{Process({"-o", keep, "--json", S("keep.json"), "--report", S("report.fifo")})}, dir_);
             // Opening a FIFO for reading blocks until somebody opens it for writing, so returning
             // from here means the child has reached its report.
             const int reader = ::open(S("report.fifo").c_str(), O_RDONLY);
             ::fcntl(reader, F_SETPIPE_SZ, 4096);
             AwaitFullPipe(reader, 4096);
             ::kill(child.Pid(), SIGINT);
             Result r = child.Wait(10);
             ::close(reader);
             return r;
         },
         130, "interrupted; no output file was replaced", {"keep.wav", "keep.json"}},
        {"AIFF into a FIFO, whose header cannot be finished (a WAV streams)",
         [&] {
             ::mkfifo(S("audio.fifo.aiff").c_str(), 0644);
             // A reader has to be present, since opening a FIFO for writing can block without one.
             // The thread reads until the child closes its end, which is what lets the join below
             // return.
             std::thread drain([&] {
                 const int reader = ::open(S("audio.fifo.aiff").c_str(), O_RDONLY);
                 char buffer[4096];
                 while (::read(reader, buffer, sizeof buffer) > 0) {
                 }
                 ::close(reader);
             });
             Result r = Run(Process({"-o", S("audio.fifo.aiff"), "--json", S("keep.json")}));
             drain.join();
             return r;
         },
         4, "audio.fifo.aiff: cannot write AIFF (Apple/SGI) to a pipe or FIFO", {"keep.json"}},
        {"report from a standard input that stalls: SIGTERM stops it",
         [&] {
             int input[2];
             EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
             Child child(Launch{{"report", "-", "-o", S("keep.html")}, input[0]}, dir_);
             ::close(input[0]);
             // The JSON breaks off after a key and the write end stays open, so the child is left
             // waiting for input that does not come.
             Feed(input[1], "{\"version\": ");
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
             ::kill(child.Pid(), SIGTERM);
             Result r = child.Wait(10);
             ::close(input[1]);
             return r;
         },
         130, "interrupted; no output file was replaced", {"keep.html"}},
        {"batch --json naming an input", [&] { return Run({"batch", S("rows.csv"), "-q", "--json", S("near.wav")}); }, 4,
         "near.wav: an input of line 1; choose another name for --json", {"near.wav", "rows.csv"}, {"b_out.wav"}},
        {"batch --json naming the manifest", [&] { return Run({"batch", S("rows.csv"), "-q", "--json", S("rows.csv")}); },
         4, "rows.csv: is the manifest; choose another name for --json", {"rows.csv"}, {"b_out.wav"}},
        {"batch --json naming a row's output through a hard link",
         [&] {
             // Two names for one file, with different path text. Recognising the clash takes a
             // comparison of the files themselves, not of their names.
             fs::create_hard_link(P("keep.wav"), P("keep_link.wav"));
             return Run({"batch", S("keeps.csv"), "-q", "--json", S("keep_link.wav")});
         },
         4, "keep_link.wav: the output of line 1; choose another name for --json", {"keep.wav"}},
        {"batch --json that cannot be written: refused before any row runs",
         [&] { return Run({"batch", S("rows.csv"), "-q", "--json", S("no/such/folder/batch.json")}); }, 4,
         "batch.json: cannot create a file in", {}, {"b_out.wav"}},
        {"a row whose output is the manifest itself",
         [&] { return Run({"batch", S("self.wav"), "-q"}); }, 1, "self.wav: is the manifest itself", {"self.wav"}},
        {"two rows in different shards name one output: the conflict spans the manifest",
         [&] { return Run({"batch", S("keeps.csv"), "-q", "--shard", "2/2"}); }, 1,
         "keep.wav: also the output of line 1", {"keep.wav"}},
        {"a row that fails its input check makes no folder",
         [&] { return Run({"batch", S("nofar.csv"), "-q"}); }, 1, "missing_far.wav: no such file", {},
         {"made_for_nothing"}},
        {"output names of 255 and 250 characters",
         [&] { return Run(Process({"-o", S(std::string(251, 'a') + ".wav"), "--json", S(std::string(245, 'b') + ".json")})); },
         0, "", {}, {}, {std::string(251, 'a') + ".wav", std::string(245, 'b') + ".json"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Filled immediately before the run, so it holds what earlier rows left and not what the
        // setup wrote.
        std::map<std::string, std::string> before;
        for (const std::string& name : row.intact)
            before[name] = ReadText(P(name));
        const Result r = row.run();
        EXPECT_FALSE(r.hung) << r.err;
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        if (row.status != 0) {
            // One line, naming the file and the problem.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            // rfind from position 0 can match at the very start and nowhere else, which makes this
            // a test for the prefix.
            EXPECT_EQ(r.err.rfind("echocancel: ", 0), 0u) << r.err;
        }
        for (const auto& [name, bytes] : before)
            EXPECT_TRUE(ReadText(P(name)) == bytes) << name << " changed";
        for (const std::string& name : row.absent)
            EXPECT_FALSE(fs::exists(P(name))) << name;
        // Follows links and rejects folders, so made.wav has to exist as a real file once the run
        // through the dangling link is over.
        for (const std::string& name : row.present)
            EXPECT_TRUE(fs::is_regular_file(P(name))) << name;
        ExpectNoTemporaries();
    }
    // What the successful rows wrote: every real sample, none made up.
    EXPECT_EQ(AudioFrames(P("t_out.wav")), kRate);
    EXPECT_EQ(AudioFrames(P("n_out.wav")), 2 * kRate);
    EXPECT_EQ(AudioFrames(P("z_out.wav")), 2 * kRate);
}

// Replaces or writes through each kind of existing output in turn and checks what the path is
// afterwards. The file.au made along the way is the reference for both FIFO comparisons, so those
// steps have to come after it.
TEST_F(Hostile, OutputsKeepTheirModeLinksAndKindsAndFifoInputIsOpenedOnce)
{
    // An existing private output stays private.
    WriteBytes(P("private.wav"), "old");
    ::chmod(S("private.wav").c_str(), 0600);
    Result r = Run(Process({"-q", "-o", S("private.wav")}));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(S("private.wav").c_str(), &st), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type, so the
    // comparison also catches an added special bit.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(AudioFrames(P("private.wav")), 2 * kRate);

    // Another user's file keeps its owner and group where the tool may set them (as root).
    if (::geteuid() == 0) {
        WriteBytes(P("owned.wav"), "old");
        // Numeric ids need no matching account. Both differ from root's 0, so an output recreated
        // by the tool without restoring them would show.
        ASSERT_EQ(::chown(S("owned.wav").c_str(), 4321, 4322), 0);
        ::chmod(S("owned.wav").c_str(), 0640);
        r = Run(Process({"-q", "-o", S("owned.wav")}));
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(::stat(S("owned.wav").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }

    // A link is followed: the file it names is replaced, the link stays a link.
    WriteBytes(P("target.wav"), "old");
    fs::create_symlink("target.wav", P("link.wav"));
    r = Run(Process({"-q", "-o", S("link.wav"), "--json", S("link.json")}));
    EXPECT_EQ(r.status, 0) << r.err;
    // Looks at the link itself, while the next check reads the file it points to. Together they
    // tell a followed link from one overwritten by a new file.
    EXPECT_TRUE(fs::is_symlink(P("link.wav")));
    EXPECT_EQ(AudioFrames(P("target.wav")), 2 * kRate);

    // A device is written, not replaced (as root a rename would put a file in /dev/null's place).
    r = Run(Process({"-q", "-o", "/dev/null", "--out-type", "wav"}));
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A FIFO gets the bytes a file of the same type gets, but for the length in the header, which a
    // stream leaves open.
    ASSERT_EQ(Run(Process({"-q", "-o", S("file.au")})).status, 0);
    ASSERT_EQ(::mkfifo(S("out.au").c_str(), 0644), 0);
    std::string fromFifo;
    // Reads on a thread of its own because both ends of a FIFO wait for each other when opened.
    // ReadText returns at end of file, once the tool has closed its side.
    std::thread reader([&] { fromFifo = ReadText(P("out.au")); });
    r = Run(Process({"-q", "-o", S("out.au")}));
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_fifo(P("out.au")));
    std::string fromFile = ReadText(P("file.au"));
    // Must hold before the whole-content comparison means anything, and it stops the test early if
    // the stream came out short.
    ASSERT_EQ(fromFifo.size(), fromFile.size());
    // Bytes 8 to 11 of an AU header hold the data length, and all ones stands for unknown.
    // Patching the file's copy this way makes the two contents comparable byte for byte.
    fromFile.replace(8, 4, "\xff\xff\xff\xff");
    EXPECT_TRUE(fromFifo == fromFile);

    // /dev/stdout names the descriptor the tool was given, here a pipe: written through it.
    {
        int output[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        Child child(Launch{Process({"-q", "-o", S("file.au"), "--json", "/dev/stdout"}), -1, output[1]}, dir_);
        ::close(output[1]);
        std::string json;
        char buffer[4096];
        // Drains the pipe before waiting for the child, which could otherwise block on a full
        // pipe. The loop ends at end of file, and that depends on the test having closed its own
        // write end above.
        for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;)
            json.append(buffer, static_cast<size_t>(n));
        ::close(output[0]);
        r = child.Wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ParseJson(json)["files"]["out"], S("file.au"));
    }

    // A FIFO as the near end, many times over: one open, so the writer always meets its reader.
    ASSERT_EQ(::mkfifo(S("near.fifo").c_str(), 0644), 0);
    const std::string nearBytes = ReadText(P("near.wav"));
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE(run);
        Child child(Launch{Process({"-q", "--near", S("near.fifo"), "-o", S("fifo_out.au")})}, dir_);
        std::thread writer([&] {
            // Blocks until the tool opens the FIFO for reading. A tool that opened, closed and
            // reopened its input could lose this one writer, and repeated rounds give that timing
            // more chances to show.
            const int fd = ::open(S("near.fifo").c_str(), O_WRONLY);
            Feed(fd, nearBytes);
            ::close(fd);
        });
        r = child.Wait(20);
        if (r.hung)  // the writer is still waiting for a reader: give it one so it can end
            ::close(::open(S("near.fifo").c_str(), O_RDONLY | O_NONBLOCK));
        // Each round ends with its writer gone, so no bytes or open descriptors carry over into
        // the next one.
        writer.join();
        EXPECT_FALSE(r.hung);
        EXPECT_EQ(r.status, 0) << r.err;
        // The same samples with the same settings have to give the same file, whether the near end
        // came from a FIFO or from disk.
        EXPECT_TRUE(ReadText(P("fifo_out.au")) == ReadText(P("file.au")));
    }
    ExpectNoTemporaries();
}

// First gives a batch far more workers than its descriptors allow, then interrupts one whose
// worker is stuck opening an input. The second half reuses batch_0.wav from the first.
TEST_F(Hostile, BatchBeyondTheOpenFileLimitLowersItsWorkersAndRunsEveryRow)
{
    std::string manifest = "far,near,output\n";
    for (int i = 0; i < 6; ++i)
        manifest += S("far.wav") + "," + S("near.wav") + "," + S("batch_" + std::to_string(i) + ".wav") + ",60\n";
    WriteBytes(P("manifest.csv"), manifest);
    Launch launch{{"batch", S("manifest.csv"), "-j", "400", "--json", S("batch.json")}};
    // Caps the child's open files at 40, well below what 400 workers would need. The warning
    // checked below has to name both the requested count and this limit.
    launch.fileLimit = 40;
    Child child(launch, dir_);
    const Result r = child.Wait();
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("-j 400 lowered to 16: the open-file limit is 40"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("6 rows, 6 ok, 0 failed"), std::string::npos) << r.out;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(AudioFrames(P("batch_" + std::to_string(i) + ".wav")), 2 * kRate) << i;
    EXPECT_TRUE(fs::exists(P("batch.json")));

    // A row whose near end is a FIFO nobody writes blocks its worker in the open; SIGINT still
    // ends the batch at once, with the table, the JSON, and the row's existing output intact.
    ASSERT_EQ(::mkfifo(S("silent.fifo").c_str(), 0644), 0);
    // Replaces the audio the first batch wrote with known text, so an interrupted row that touched
    // its output would show.
    WriteBytes(P("batch_0.wav"), "an earlier result");
    WriteBytes(P("stuck.csv"), "far,near,output\n" + S("far.wav") + "," + S("silent.fifo") + "," + S("batch_0.wav") + ",60\n");
    Child stuck(Launch{{"batch", S("stuck.csv"), "-j", "2", "--json", S("stuck.json")}}, dir_);
    // Time for the worker to reach the blocking open. The test never opens the FIFO for writing,
    // so the wait cannot end by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::kill(stuck.Pid(), SIGINT);
    const Result s = stuck.Wait(10);
    EXPECT_FALSE(s.hung);
    EXPECT_EQ(s.status, 130) << s.err;
    EXPECT_NE(s.out.find("failed: interrupted"), std::string::npos) << s.out << s.err;
    EXPECT_EQ(ReadText(P("batch_0.wav")), "an earlier result");
    // The JSON has to be written despite the interrupt and record the same 130 for the row that
    // the process returns.
    EXPECT_NE(ReadText(P("stuck.json")).find("\"exitCode\":130"), std::string::npos);
    ExpectNoTemporaries();
}

// Saves one genuine run as JSON, then derives files from it that differ in one place, so a refusal
// can be traced to that change. Cases to refuse come first, then oversized but valid ones that
// must still be drawn.
TEST_F(Hostile, ReportRefusesRunsThatWouldSizeOrDrawWithoutBound)
{
    ASSERT_EQ(Run(Process({"-q", "-o", S("r_out.wav"), "--json", S("run.json")})).status, 0);
    const Json run = ParseJson(ReadText(P("run.json")));
    // A copy of the saved run with one member changed; "@" stands for text JSON cannot hold (1e999).
    auto variant = [&](const std::string& name, const std::function<void(Json&)>& change, const std::string& literal = "") {
        // Works on a copy, so changes do not pile up from one variant to the next.
        Json changed = run;
        change(changed);
        std::string text = DumpJson(changed);
        // The search includes the quotes, so the three characters \"@\" vanish and the literal
        // stands bare: a member holding \"@\" becomes 1e999, a number and not a string.
        if (const size_t at = text.find("\"@\""); at != std::string::npos)
            text.replace(at, 3, literal);
        WriteBytes(P(name), text);
        return S(name);
    };
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "[";
    deep += std::string(100000, ']');
    // Brackets that are not closed are a syntax error, while deep.json below is balanced and must
    // be refused for its depth. The two files therefore expect different messages.
    WriteBytes(P("open.json"), std::string(50000, '['));
    WriteBytes(P("deep.json"), "{\"report\":" + deep + "}");
    WriteBytes(P("keep.html"), "<p>an earlier report</p>");

    struct Case {
        std::string input, message;
    };
    // The variant calls write their files while this list is built, so the inputs are on disk
    // before the first case runs.
    const std::vector<Case> cases = {
        {S("open.json"), "JSON error at byte"},
        {S("deep.json"), "nested more than 16 levels deep"},
        {variant("nan.json", [](Json& r) { r["summary"]["durationSeconds"] = "@"; }, "nan"), "JSON error at byte"},
        {variant("hex.json", [](Json& r) { r["summary"]["durationSeconds"] = "@"; }, "0x1p3"), "JSON error at byte"},
        {variant("escape.json", [](Json& r) { r["files"]["near"] = "@"; }, "\"\\uzzzz\""), "JSON error at byte"},
        {variant("long.json", [](Json& r) { r["summary"]["durationSeconds"] = "@"; }, "1e999"),
         "JSON error: number overflow parsing '1e999'"},
        {variant("rate0.json", [](Json& r) { r["rates"]["processing"] = 0; }),
         "rates.processing is 0, expected 8000 or 16000"},
        {variant("rate30.json", [](Json& r) { r["rates"]["processing"] = 1e30; }),
         "rates.processing is 1e+30, expected 8000 or 16000"},
        {variant("frames.json", [](Json& r) { r["report"]["bins"]["frames"][0] = 1e30; }),
         "report.bins.frames[0] is 1e+30, expected a whole number 0..2147483647"},
        {variant("talk.json", [](Json& r) { r["report"]["bins"]["talk1"][1] = 1e10; }),
         "report.bins.talk1[1] is 1e+10, expected a whole number 0..2147483647"},
        {variant("total.json",
                 [](Json& r) {
                     // Each value of 2e9 lies below the 2147483647 named in the messages for the
                     // other bins, but two of them already make 4e9. This reaches the check on the
                     // sum, not the one on a single value.
                     for (Json& f : r["report"]["bins"]["subBlocks"])
                         f = 2e9;
                 }),
         "report.bins.subBlocks is adding up to"},
        {variant("heat.json", [](Json& r) { r["report"]["heat"][0][0] = "@"; }, "-1e999"), "number overflow"},
        {variant("ragged.json", [](Json& r) { r["report"]["heat"].push_back(Json::array({0.5})); }),
         "rows, as the first column"},
        {variant("column.json", [](Json& r) { r["report"]["framesPerColumn"] = 0; }),
         "report.framesPerColumn is 0, expected a whole number 1..2147483647"},
        {"/dev/zero", "more than 256 MiB"},
    };
    const std::string before = ReadText(P("keep.html"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // The time limit is doubled from the default to 120 seconds, as some of these inputs are
        // very large.
        const Result r = Run({"report", c.input, "-o", S("keep.html")}, 120);
        EXPECT_FALSE(r.hung);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(ReadText(P("keep.html")) == before);
        ExpectNoTemporaries();
    }
    // The saved run itself still draws.
    EXPECT_EQ(Run({"report", S("run.json"), "-o", S("keep.html")}).status, 0);
    // The size of the page for the unchanged run, the yardstick for the oversized inputs below.
    const size_t page = ReadText(P("keep.html")).size();

    // What the file holds beyond what the page can show is drawn to the page's measure: a million
    // taps as one line per pixel, a name of 4 MB by its ends.
    struct Drawn {
        std::string input, shown;
    };
    const std::vector<Drawn> drawn = {
        {variant("taps.json",
                 [](Json& r) {
                     // A million values cycling through -0.003 to 0.003 in steps of 0.001, since i
                     // % 7 - 3 runs from -3 to 3.
                     Json taps = Json::array();
                     for (int i = 0; i < 1000000; ++i)
                         taps.push_back(((i % 7) - 3) * 1e-3);
                     r["finalTaps"] = std::move(taps);
                 }),
         "the 1000000 taps at the end"},
        // A per-second series longer than the tool writes gets no hover readout; times and delays
        // beyond the run are drawn within it.
        {variant("seconds.json",
                 [](Json& r) {
                     Json series = Json::array();
                     for (int i = 0; i < 1000000; ++i)
                         series.push_back({{"t", i}, {"nearDb", -20.0}});
                     r["perSecond"] = std::move(series);
                 }),
         "Echo attenuation"},
        {variant("times.json",
                 [](Json& r) {
                     r["perSecond"][0]["t"] = -1e300;
                     r["perSecond"][1]["t"] = 1e300;
                     Json track = Json::array();
                     // The times climb from 0 to just under 1 second, inside the run, while the
                     // delays jump between two huge values of opposite sign. That strains the
                     // vertical scale and not the time axis.
                     for (int i = 0; i < 100000; ++i)
                         track.push_back({{"t", i * 1e-5}, {"usedMs", i % 2 == 0 ? 1e300 : -1e300}});
                     r["delay"]["track"] = std::move(track);
                 }),
         "<title>0 s to "},
        {variant("name.json", [](Json& r) { r["files"]["near"] = "<b>" + std::string(4 << 20, 'n') + "</b>"; }),
         "&lt;b&gt;nnn"},
    };
    for (const Drawn& d : drawn) {
        SCOPED_TRACE(d.input);
        const Result r = Run({"report", d.input, "-o", S("drawn.html")}, 120);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string html = ReadText(P("drawn.html"));
        EXPECT_NE(html.find(d.shown), std::string::npos);
        // A page may grow by at most 64 KiB over the ordinary one, although the inputs hold up to
        // a million entries or 4 MiB of text.
        EXPECT_LT(html.size(), page + 64 * 1024);
    }
    // Each round overwrites drawn.html, so this reads the page of the last entry, the one with the
    // long name. That entry has to stay last in the list.
    EXPECT_NE(ReadText(P("drawn.html")).find("bytes not shown) ... nnn"), std::string::npos);
}

// Covers what is left after a kill, which leftovers the next run clears, and which links may be
// followed. The link part runs just as root, because it has to create links owned by someone else.
TEST_F(Hostile, TemporariesDoNotOutliveTheRunAndPlantedLinksAreNotFollowed)
{
    // Killed outright mid-run: nothing named is left beside the outputs.
    fs::create_directories(P("killed"));
    fs::create_symlink("/dev/zero", P("killed/zero.raw"));
    WriteBytes(P("killed/keep.wav"), "an earlier result");
    Child child(Launch{Process({"--near", S("killed/zero.raw"), "--raw-rate", "16000", "-q", "-o", S("killed/keep.wav"),
                                "--json", S("killed/run.json"), "--report", S("killed/run.html")})},
                dir_);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(child.Pid(), SIGKILL);
    // SIGKILL cannot be caught, so no cleanup code in the tool gets to run. Whatever keeps the
    // folder tidy must already be in effect before the signal.
    EXPECT_EQ(child.Wait(10).status, 128 + SIGKILL);
    EXPECT_EQ(ReadText(P("killed/keep.wav")), "an earlier result");
    for (const auto& entry : fs::directory_iterator(P("killed")))
        EXPECT_EQ(entry.path().filename().string().find(".echocancel-"), std::string::npos) << entry.path();

    // Names a killed run left are removed by the next run writing that output; one a living run
    // holds (locked) stays.
    WriteBytes(P("killed/.keep.wav.echocancel-Ab12Cd"), "partial audio of a killed run");
    WriteBytes(P("killed/.keep.wav.echocancel-Ef34Gh"), "a living run's temporary");
    const int living = ::open(S("killed/.keep.wav.echocancel-Ef34Gh").c_str(), O_RDONLY | O_CLOEXEC);
    // The lock belongs to this open descriptor, so the tool meets it as held by another process.
    // It has to last until after the run, and the descriptor is therefore closed further down.
    ASSERT_EQ(::flock(living, LOCK_EX), 0);
    const Result r = Run(Process({"-q", "-o", S("killed/keep.wav")}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(AudioFrames(P("killed/keep.wav")), 2 * kRate);
    EXPECT_FALSE(fs::exists(P("killed/.keep.wav.echocancel-Ab12Cd")));
    EXPECT_TRUE(fs::exists(P("killed/.keep.wav.echocancel-Ef34Gh")));
    ::close(living);
    // The planted file carries the temporary marker and would fail the folder scan at the end of
    // the test.
    fs::remove(P("killed/.keep.wav.echocancel-Ef34Gh"));

    // A link in a sticky world-writable folder is followed only when its owner is the user
    // running the tool or the folder's owner. Another owner needs root to stage.
    if (::geteuid() != 0)
        GTEST_SKIP() << "planting another user's link needs root";
    fs::create_directories(P("shared"));
    // Mode 01777 is sticky and writable by everyone, as /tmp usually is. It is set with chmod
    // because the umask would trim the mode given at creation.
    ASSERT_EQ(::chmod(S("shared").c_str(), 01777), 0);
    WriteBytes(P("victim.wav"), "root's file");
    struct Link {
        std::string name;
        uid_t linkOwner, folderOwner;
        bool followed;
    };
    // The tool runs as user 0. The first link belongs to neither that user nor the folder's owner
    // and is refused; the second matches the folder's owner, the third the running user.
    for (const Link& l : {Link{"planted.wav", 4321, 0, false}, Link{"folder_owners.wav", 4321, 4321, true},
                          Link{"own.wav", 0, 4321, true}}) {
        SCOPED_TRACE(l.name);
        ASSERT_EQ(::chown(S("shared").c_str(), l.folderOwner, 0), 0);
        const std::string link = S("shared/" + l.name);
        fs::create_symlink(P("victim.wav"), link);
        // lchown changes the link's owner. A plain chown would follow it and change victim.wav
        // instead.
        ASSERT_EQ(::lchown(link.c_str(), l.linkOwner, 0), 0);
        const Result run = Run(Process({"-q", "-o", link}));
        if (l.followed) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(AudioFrames(P("victim.wav")), 2 * kRate);
            // Puts the known text back, so the next case starts from the same content.
            WriteBytes(P("victim.wav"), "root's file");
        } else {
            EXPECT_EQ(run.status, 4) << run.err;
            EXPECT_NE(run.err.find(link + ": not following the symbolic link " + link +
                                   ": it lies in the sticky world-writable folder"),
                      std::string::npos)
                << run.err;
            EXPECT_EQ(ReadText(P("victim.wav")), "root's file");
        }
        // Holds in both outcomes: a refused link is left alone, and a followed one is not replaced
        // by the output.
        EXPECT_TRUE(fs::is_symlink(link));
    }
    // A planted link among the folders above the output is refused the same way.
    ASSERT_EQ(::chown(S("shared").c_str(), 0, 0), 0);
    fs::create_directories(P("victim_folder"));
    fs::create_directory_symlink(P("victim_folder"), P("shared/planted_folder"));
    ASSERT_EQ(::lchown(S("shared/planted_folder").c_str(), 4321, 0), 0);
    // The output's own name is no link here; the planted one sits in the middle of the path, so
    // checking the last component alone would miss it.
    const Result run = Run(Process({"-q", "-o", S("shared/planted_folder/out.wav")}));
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_NE(run.err.find("not following the symbolic link " + S("shared/planted_folder")), std::string::npos)
        << run.err;
    // Neither the output nor a temporary may have passed through the link into the folder behind
    // it.
    EXPECT_TRUE(fs::is_empty(P("victim_folder")));
    ExpectNoTemporaries();
}
