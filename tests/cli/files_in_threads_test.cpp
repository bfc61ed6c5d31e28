// A batch worker runs two rows on two threads of one process: what one row's files do must not reach
// the other's descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "audio/audio_file.h"
#include "files/errors.h"

namespace fs = std::filesystem;

namespace {

fs::path ScratchDir(const std::string& name)
{
    const fs::path dir = fs::temp_directory_path() / ("echocancel_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

}  // namespace

// An input that is not audio is refused on one thread while the other keeps pipes open: none of
// the other's descriptors may be closed under it.
TEST(FilesInThreads, RefusedInputLeavesOtherThreadsDescriptorsOpen)
{
    const fs::path dir = ScratchDir("refused_input");
    const fs::path broken = dir / "broken.wav";
    std::ofstream(broken) << "not audio at all\n";
    std::atomic<bool> done{false};
    std::atomic<int> lost{0};
    std::thread other([&] {
        while (!done.load()) {
            int p[2];
            if (::pipe(p) != 0)
                continue;
            for (int k = 0; k < 20; ++k)
                if (::fcntl(p[0], F_GETFD) == -1 || ::fcntl(p[1], F_GETFD) == -1)
                    ++lost;
            ::close(p[0]);
            ::close(p[1]);
        }
    });
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        try {
            AudioReader reader(broken.string(), std::nullopt);
        } catch (const CliError&) {
            ++refused;
        }
    }
    done = true;
    other.join();
    EXPECT_EQ(refused, 3000);
    EXPECT_EQ(lost.load(), 0) << "descriptors of the other thread were closed by the refused input";
    fs::remove_all(dir);
}

