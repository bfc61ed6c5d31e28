// The frame dump: new files only, a set per call, bounded, and every failure reported.
#include "frame_dump.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "live_call.h"

namespace {

// Reports are gathered under a lock, since the writer may call back while the test thread is still
// pushing frames. The closure holds this, so a Log has to be declared before the FrameDump it
// serves and outlive it. The tests read text without the lock, after the dump has been destroyed.
struct Log {
    std::mutex mutex;
    std::string text;
    FrameDump::Report Reporter()
    {
        return [this](FrameDump::Level, const std::string& line) {
            const std::lock_guard lock(mutex);
            text += line + "\n";
        };
    }
};

// A file that can't be opened reads as an empty string, so a missing file fails the comparison
// with its expected text.
std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The sample values tell which frame landed where: far counts up by one per frame from base, near
// is its negative, and out stays at base. Each frame is 160 samples, which adds 320 bytes to each
// stream's file.
void Frames(FrameDump& dump, int count, int16_t base)
{
    std::vector<int16_t> far(160), near(160), out(160);
    for (int f = 0; f < count; ++f) {
        std::fill(far.begin(), far.end(), static_cast<int16_t>(base + f));
        std::fill(near.begin(), near.end(), static_cast<int16_t>(-base - f));
        std::fill(out.begin(), out.end(), static_cast<int16_t>(base));
        dump.OnFrame(far, near, out);
    }
}

TEST(FrameDump, CreatesNewFilesOnlyAndStartsASetPerCall)
{
    live_test::ScratchDir dir("frame_dump");
    const std::filesystem::path p = dir.path;
    // What is there already stays as it is: a file at the first name, a link at the second's.
    std::ofstream(p / "run-1-far.raw") << "kept";
    std::ofstream(p / "target") << "target";
    std::filesystem::create_symlink(p / "target", p / "run-2-near.raw");
    Log log;
    {
        // The dump lives in a scope of its own so that it is destroyed, and its files complete,
        // before sizes and contents are checked.
        FrameDump dump((p / "run").string(), 600, log.Reporter());
        // Set 1 is blocked by its far file and set 2 by the link at its near file, so 3 is the
        // first number whose three names are all free.
        EXPECT_EQ(dump.FirstCall(), (p / "run-3").string());
        Frames(dump, 30, 100);
        dump.NewCall();
        Frames(dump, 20, 1000);
    }
    EXPECT_EQ(ReadText(p / "run-1-far.raw"), "kept");
    EXPECT_EQ(ReadText(p / "target"), "target");
    EXPECT_TRUE(std::filesystem::is_symlink(p / "run-2-near.raw"));
    EXPECT_FALSE(std::filesystem::exists(p / "run-2-far.raw"));  // the set that could not be whole is not left
    for (const char* stream : {"far", "near", "out"}) {
        SCOPED_TRACE(stream);
        EXPECT_EQ(std::filesystem::file_size(p / ("run-3-" + std::string(stream) + ".raw")), 30u * 320);
        EXPECT_EQ(std::filesystem::file_size(p / ("run-4-" + std::string(stream) + ".raw")), 20u * 320);
    }
    const std::vector<int16_t> second = live_test::ReadRaw(p / "run-4-far.raw");
    // Twenty frames from base 1000 run from 1000 to 1019, so the second set holds its own call
    // from first frame to last and nothing of the first call.
    EXPECT_EQ(second.front(), 1000);
    EXPECT_EQ(second.back(), 1019);
    EXPECT_NE(log.text.find("dumping the new call to " + (p / "run-4").string()), std::string::npos) << log.text;
}

TEST(FrameDump, BoundsACallAndReportsFailuresAndDrops)
{
    live_test::ScratchDir dir("frame_dump_bounds");
    const std::filesystem::path p = dir.path;
    struct Case {
        const char* name;
        int maxSeconds;
        int frames;
        rlim_t fileLimit;  // bytes a file may reach, 0 for none
        bool burst;  // all frames at once, faster than the writer
        const char* logged;
        uintmax_t bytes;  // of each file afterwards
    };
    // At 100 frames a second, 150 frames are 1.5 s: the bound of 1 s keeps 100 of them, 32000
    // bytes. The limit of 16000 bytes is reached after 50 frames, the 0.5 s in the message.
    const std::vector<Case> cases = {
        {"bound", 1, 150, 0, false, "stopped at its bound of 1.0 s (dump.seconds); the call goes on", 100u * 320},
        {"full", 600, 150, 16000, false, "full-1-far.raw: write failed after 0.5 s of the call: File too large", 0},
        {"behind", 600, 2000, 0, true, "frames dropped in all, the writer fell behind; the files have gaps", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        {
            FrameDump dump((p / c.name).string(), c.maxSeconds, log.Reporter());
            if (c.fileLimit != 0) {
                // By default SIGXFSZ ends the process when a file grows past the limit. Ignored,
                // it lets the write fail with the "File too large" error the case looks for.
                signal(SIGXFSZ, SIG_IGN);
                // Only the soft limit is lowered; the hard one stays, so that the saved value can
                // be put back.
                const rlimit limit{c.fileLimit, saved.rlim_max};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            // A burst steps by the whole count, so the loop runs once with all 2000 frames.
            // Otherwise ten frames go in at a time, with a pause for the writer to catch up.
            for (int f = 0; f < c.frames; f += c.burst ? c.frames : 10) {
                Frames(dump, c.burst ? c.frames : 10, static_cast<int16_t>(f));
                if (!c.burst)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        // The limit holds for the whole process, so it is lifted before the next case, but only
        // once the dump is gone and has no more to write under it.
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_NE(log.text.find(c.logged), std::string::npos) << log.text;
        if (c.bytes != 0)
            EXPECT_EQ(std::filesystem::file_size(p / (std::string(c.name) + "-1-out.raw")), c.bytes);
    }
}

}  // namespace
