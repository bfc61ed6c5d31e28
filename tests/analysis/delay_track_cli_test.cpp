// The tool's delay tracking on a call whose echo path moves: `delay --track` prints the move,
// `process --delay track` hands the canceller the new path and says when.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ground_truth_calls.h"

namespace fs = std::filesystem;

namespace {

struct Result {
    int status = -1;
    std::string out, err;
};

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class DelayTrackCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/echocancel-track-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    Result Run(const std::string& args) const
    {
        const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
        const std::string command =
            std::string(ECHOCANCEL_CLI) + " " + args + " > " + out.string() + " 2> " + err.string() + " < /dev/null";
        const int raw = std::system(command.c_str());
        Result result;
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = ReadText(out);
        result.err = ReadText(err);
        return result;
    }

    std::string Write(const std::string& name, const std::vector<int16_t>& samples, int rate) const
    {
        const fs::path path = dir_ / name;
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr);
        sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
        sf_close(file);
        return path.string();
    }

    fs::path dir_;
};

}  // namespace

TEST_F(DelayTrackCli, TheMovedPathIsPrintedAndHandedToTheCanceller)
{
    const GroundTruthCall call = MakeGroundTruthCalls({"path change 16k 80->160ms"}).at(0);
    const std::string far = Write("far.wav", call.far, call.rate), near = Write("near.wav", call.near, call.rate);

    const Result track = Run("delay --track --far " + far + " --near " + near);
    ASSERT_EQ(track.status, 0) << track.err;
    EXPECT_NE(track.out.find("80.0 ms  confidence"), std::string::npos) << track.out;
    const size_t found = track.out.find("path found"), moved = track.out.find("path moved");
    ASSERT_NE(found, std::string::npos) << track.out;
    ASSERT_NE(moved, std::string::npos) << track.out;
    EXPECT_NE(track.out.rfind("160.0 ms", moved), std::string::npos) << track.out;

    // The whole-call estimate is the path covering most of the call; the tracker moves from it.
    const Result process = Run("process --delay track --far " + far + " --near " + near + " -o " +
                               (dir_ / "out.wav").string() + " --json " + (dir_ / "run.json").string());
    ASSERT_EQ(process.status, 0) << process.err;
    EXPECT_NE(process.out.find("delay used        78 ms (estimated 80.0 ms"), std::string::npos) << process.out;
    EXPECT_NE(process.out.find("tracked, then 78 ms from"), std::string::npos) << process.out;
    EXPECT_NE(process.out.find(", 157 ms from 11."), std::string::npos) << process.out;
    const std::string json = ReadText(dir_ / "run.json");
    EXPECT_NE(json.find("\"tracked\":true"), std::string::npos) << json.substr(0, 600);
    EXPECT_NE(json.find("\"usedMs\":157"), std::string::npos) << json.substr(0, 600);
}
