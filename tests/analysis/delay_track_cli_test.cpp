// The tool's delay tracking on a call whose echo path moves: `delay --track` prints the move,
// `process --delay track` hands the canceller the new path and says when.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ground_truth_calls.h"
#include "support/tool_run.h"

namespace fs = std::filesystem;

namespace {

using Result = ToolResult;

// Gives each test a scratch directory of its own, so recordings and tool output from tests running
// side by side cannot collide.
class DelayTrackCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/echocancel-track-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Runs even when a fatal assertion ends the test early, so the directory does not stay behind.
    void TearDown() override { fs::remove_all(dir_); }

    Result Run(const std::string& args) const { return RunTool(ECHOCANCEL_CLI, args, dir_); }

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
    // If the recipe is ever renamed, at(0) throws on the empty result instead of reading past its
    // end.
    const GroundTruthCall call = MakeGroundTruthCalls({"path change 16k 80->160ms"}).at(0);
    const std::string far = Write("far.wav", call.far, call.rate), near = Write("near.wav", call.near, call.rate);

    const Result track = Run("delay --track --far " + far + " --near " + near);
    ASSERT_EQ(track.status, 0) << track.err;
    EXPECT_NE(track.out.find("80.0 ms  confidence"), std::string::npos) << track.out;
    const size_t found = track.out.find("path found"), moved = track.out.find("path moved");
    ASSERT_NE(found, std::string::npos) << track.out;
    ASSERT_NE(moved, std::string::npos) << track.out;
    // rfind searches backwards from "path moved", so the new delay has to be printed ahead of
    // those words.
    EXPECT_NE(track.out.rfind("160.0 ms", moved), std::string::npos) << track.out;

    // The whole-call estimate is the path covering most of the call; the tracker takes it, then
    // the moved path, each handed on 2 ms early, rounded down.
    const Result process = Run("process --delay track --far " + far + " --near " + near + " -o " +
                               (dir_ / "out.wav").string() + " --json " + (dir_ / "run.json").string());
    ASSERT_EQ(process.status, 0) << process.err;
    EXPECT_NE(process.out.find("tracked, then"), std::string::npos) << process.out;
    const nlohmann::json delay = nlohmann::json::parse(ReadText(dir_ / "run.json"))["delay"];
    EXPECT_TRUE(delay["tracked"].get<bool>());
    // The 80 ms path lasts 10 of the 16 seconds, so it is the one that covers most of the call.
    EXPECT_NEAR(delay["estimate"]["delayMs"].get<double>(), 80.0, 2.0);
    const nlohmann::json& taken = delay["track"];
    ASSERT_EQ(taken.size(), 2u) << taken.dump();
    for (const auto& [index, trueMs] : {std::pair{0, 80.0}, {1, 160.0}}) {
        SCOPED_TRACE(index);
        const double tracked = taken[index]["trackedMs"].get<double>();
        EXPECT_NEAR(tracked, trueMs, 2.0);
        // A tracked delay of 80.4 ms, for example, is floored to 80 and handed on as 78.
        EXPECT_EQ(taken[index]["usedMs"].get<int>(), static_cast<int>(std::floor(tracked)) - 2);
    }
    // The change comes at 10 s: a switch before it would be a false alarm, and one at 12 s or
    // later too slow.
    EXPECT_GT(taken[1]["t"].get<double>(), call.changeSeconds);
    EXPECT_LT(taken[1]["t"].get<double>(), call.changeSeconds + 2.0);
}
