// The one way tests run the tool: as a user types it (RunTool), in a shell pipeline (RunShell), on a
// terminal (RunOnTerminal), or as a process of its own that a test feeds, signals and waits for
// (ToolProcess). What it printed is kept; every wait is bounded.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

struct ToolResult {
    int status = -1;  // the exit status, 128 + the signal for a process a signal ended
    std::string out, err;
    int signal = 0;     // ToolProcess::Wait: the signal that ended the tool, 0 when it exited
    bool hung = false;  // ToolProcess::Wait: still running at the deadline, killed
};

inline std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline int StatusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1; }

// Single quotes for the shell.
inline std::string ShellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// command, run by bash with pipefail (a pipeline fails when any of its programs does), standard input
// from /dev/null and what the pipeline writes to standard output and error kept in files under dir.
inline ToolResult RunShell(const std::string& command, const std::filesystem::path& dir)
{
    const std::filesystem::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    const std::string line = "bash -c " + ShellQuoted("set -o pipefail; " + command) + " > " +
                             ShellQuoted(out.string()) + " 2> " + ShellQuoted(err.string()) + " < /dev/null";
    ToolResult result;
    result.status = StatusOf(std::system(line.c_str()));
    result.out = ReadText(out);
    result.err = ReadText(err);
    return result;
}

// tool args, with standard input from /dev/null and its output kept in files under dir; run in
// workDir when one is named (relative paths in args are then relative to it).
inline ToolResult RunTool(const std::string& tool, const std::string& args, const std::filesystem::path& dir,
                          const std::filesystem::path& workDir = {})
{
    return RunShell((workDir.empty() ? std::string() : "cd " + ShellQuoted(workDir.string()) + " && ") + tool + " " + args,
                    dir);
}

// Whether every one of the programs is on the PATH.
inline bool HaveCommands(const std::vector<std::string>& names)
{
    for (const std::string& name : names)
        if (std::system(("command -v " + ShellQuoted(name) + " > /dev/null 2>&1").c_str()) != 0)
            return false;
    return true;
}

// command on a pseudo-terminal of its own (script(1)): what it printed there, standard output and error
// together, in out. Empty when the machine has no script.
inline std::optional<ToolResult> RunOnTerminal(const std::string& command, const std::filesystem::path& dir)
{
    if (!HaveCommands({"script"}))
        return std::nullopt;
    return RunShell("script -qec " + ShellQuoted(command) + " /dev/null 2>&1", dir);
}

// How a ToolProcess starts: its arguments, its standard input and output, an open-file limit.
struct ToolLaunch {
    std::vector<std::string> args;
    int stdinFd = -1;   // -1: /dev/null
    int stdoutFd = -1;  // -1: a file read back into ToolResult::out
    std::optional<rlim_t> fileLimit;
};

// The tool started without a shell, so that its process id is the tool's own: a test writes to its
// input, signals it and waits for it, each wait bounded.
class ToolProcess {
public:
    ToolProcess(const std::string& tool, const ToolLaunch& launch, const std::filesystem::path& dir)
        : outPath_(dir / "child.out"), errPath_(dir / "child.err")
    {
        pid_ = ::fork();
        if (pid_ != 0)
            return;
        const int in = launch.stdinFd >= 0 ? launch.stdinFd : ::open("/dev/null", O_RDONLY);
        const int out =
            launch.stdoutFd >= 0 ? launch.stdoutFd : ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        if (launch.fileLimit) {
            const rlimit limit{*launch.fileLimit, *launch.fileLimit};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        std::vector<char*> argv{const_cast<char*>(tool.c_str())};
        for (const std::string& a : launch.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;
    ~ToolProcess()
    {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t Pid() const { return pid_; }
    void Signal(int signal) const { ::kill(pid_, signal); }

    // Waits at most `seconds`; a process still running then is killed and the result marked hung.
    ToolResult Wait(double seconds = 60.0)
    {
        ToolResult r;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        pid_t done = 0;
        while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            r.hung = true;
        }
        waited_ = true;
        r.status = StatusOf(status);
        r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        r.out = ReadText(outPath_);
        r.err = ReadText(errPath_);
        return r;
    }

private:
    std::filesystem::path outPath_, errPath_;
    pid_t pid_ = -1;
    bool waited_ = false;
};
