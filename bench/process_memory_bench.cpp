// How much memory `echocancel process` takes as the recording grows: the real tool on hours of a
// headerless stream (silence, fed through a pipe), its peak resident size read from the kernel,
// without and with --json and --report; then the per-second series and its JSON alone for a 24 h
// run, in this process. Prints figures; never fails on them.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/summary.h"

namespace fs = std::filesystem;

namespace {

struct Run {
    long peakKb = -1;
    double seconds = 0;
    int status = -1;
};

// The tool on `hours` of 16 kHz silence as its near end, fed as fast as it reads.
Run Tool(const std::string& tool, const fs::path& dir, double hours, bool files)
{
    int input[2];
    if (::pipe(input) != 0)
        return {};
    std::vector<std::string> args = {tool,        "process",    "--far",      (dir / "far.raw").string(),
                                     "--near",    "-",          "--raw-rate", "16000",
                                     "--delay",   "60",         "-q",         "-o",
                                     "/dev/null", "--out-type", "wav"};
    if (files) {
        args.insert(args.end(), {"--json", (dir / "run.json").string(), "--report", (dir / "run.html").string()});
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::close(input[0]);
        ::close(input[1]);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(input[0]);
    const std::vector<char> zeros(1 << 16, 0);
    const auto bytes = static_cast<long long>(hours * 3600 * 16000 * 2);
    for (long long sent = 0; sent < bytes;) {
        const auto n =
            ::write(input[1], zeros.data(), static_cast<size_t>(std::min<long long>(zeros.size(), bytes - sent)));
        if (n <= 0)
            break;
        sent += n;
    }
    ::close(input[1]);
    Run r;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peakKb = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

long ResidentKb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string tool = argc > 1 ? argv[1] : (fs::path(argv[0]).parent_path() / "echocancel").string();
    const fs::path dir = fs::temp_directory_path() / ("echocancel-memory-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "far.raw", std::ios::binary) << std::string(32000, '\0');

    std::printf("echocancel process on a 16 kHz stream of silence (-o /dev/null); peak resident size\n");
    std::printf("%8s  %22s  %34s\n", "hours", "audio only", "with --json and --report");
    for (const double hours : {0.25, 1.0, 2.0, 4.0}) {
        const Run plain = Tool(tool, dir, hours, false);
        const Run files = Tool(tool, dir, hours, true);
        std::error_code ec;
        const auto json = fs::file_size(dir / "run.json", ec);
        std::printf("%8.2f  %8.1f MB (%5.0f x rt)  %8.1f MB (%5.0f x rt), JSON %6.2f MB%s\n", hours,
                    plain.peakKb / 1024.0, hours * 3600 / plain.seconds, files.peakKb / 1024.0,
                    hours * 3600 / files.seconds, ec ? 0.0 : json / 1048576.0,
                    plain.status == 0 && files.status == 0 ? "" : "  (a run failed)");
    }

    // The series of a 24 h run and its JSON, without the canceller: what --json adds to a day.
    const long before = ResidentKb();
    RunStats stats(16000, 100, 100, true);
    FrameObservation obs;
    obs.farPower = obs.nearPower = 1e4;
    obs.outPower = 1e2;
    obs.subBlocks = 4;
    for (long f = 0; f < 24L * 3600 * 100; ++f)
        stats.Add(obs);
    const long gathered = ResidentKb();
    std::ostringstream text;
    WriteJson(text, RunInfo{}, stats, {});
    std::printf("\n24 h of frames: the series keeps %zu entries of %.0f s (%.1f MB resident while gathering), "
                "its JSON is %.2f MB\n",
                stats.Bins().size(), stats.FramesPerBin() * 0.01, (gathered - before) / 1024.0,
                text.str().size() / 1048576.0);
    fs::remove_all(dir);
    return 0;
}
