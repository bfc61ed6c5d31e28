#include "common/output_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/errors.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTemporarySlots = 8;
char gTemporaries[kTemporarySlots][PATH_MAX];
volatile std::sig_atomic_t gTemporaryUsed[kTemporarySlots];

// Holds off the terminating signals for a few system calls that must not be cut apart: creating
// and registering a temporary, renaming a run's outputs into place.
class SignalsHeld {
public:
    SignalsHeld()
    {
        sigset_t held;
        sigemptyset(&held);
        for (const int s : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&held, s);
        sigprocmask(SIG_BLOCK, &held, &previous_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

std::string Reason() { return std::strerror(errno); }

// The file a name leads to, following symbolic links (which may dangle: the file is then created).
std::string FollowLinks(const std::string& path)
{
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        std::error_code ec;
        const fs::path link = fs::read_symlink(current, ec);
        if (ec)
            Fail(ExitCode::Output, path + ": cannot read the link: " + ec.message());
        current = link.is_absolute() ? link.string() : (fs::path(current).parent_path() / link).string();
    }
    Fail(ExitCode::Output, path + ": too many levels of symbolic links");
}

// ".NAME.echocancel-XXXXXX" beside the target, NAME shortened (at a character boundary) so that
// the whole stays within the file system's limit on a name even for the longest target names.
std::string TemporaryPattern(const std::string& target, const char* kind)
{
    fs::path dir = fs::path(target).parent_path();
    if (dir.empty())
        dir = ".";
    long nameMax = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    if (nameMax <= 0)
        nameMax = NAME_MAX;
    const std::string suffix = std::string(".echocancel-") + kind + "XXXXXX";
    std::string base = fs::path(target).filename().string();
    const size_t room = static_cast<size_t>(nameMax) > suffix.size() + 2 ? nameMax - suffix.size() - 1 : 1;
    if (base.size() > room) {
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80)
            --cut;
        base.resize(cut);
    }
    return (dir / ("." + base + suffix)).string();
}

// A hard link to the existing target, so that a run whose later outputs fail can put it back.
// Empty when the file system cannot link; the target is then replaced without a way back.
std::string LinkBackup(const std::string& target)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = TemporaryPattern(target, "old-");
        const int fd = ::mkstemp(name.data());
        if (fd < 0)
            return {};
        ::close(fd);
        ::unlink(name.c_str());
        if (::link(target.c_str(), name.c_str()) == 0)
            return name;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

}  // namespace

void RegisterTemporary(const std::string& path)
{
    for (int i = 0; i < kTemporarySlots; ++i) {
        if (gTemporaryUsed[i] == 0 && path.size() < sizeof gTemporaries[i]) {
            std::memcpy(gTemporaries[i], path.c_str(), path.size() + 1);
            gTemporaryUsed[i] = 1;
            return;
        }
    }
}

void UnregisterTemporary(const std::string& path)
{
    for (int i = 0; i < kTemporarySlots; ++i)
        if (gTemporaryUsed[i] != 0 && path == gTemporaries[i])
            gTemporaryUsed[i] = 0;
}

void RemoveTemporaries()
{
    for (int i = 0; i < kTemporarySlots; ++i)
        if (gTemporaryUsed[i] != 0)
            ::unlink(gTemporaries[i]);
}

PendingOutput::PendingOutput(const std::string& path) : path_(path)
{
    if (path == "-") {
        target_ = path;
        fd_ = STDOUT_FILENO;
        return;
    }
    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        Fail(ExitCode::Output, path + ": is a directory");
    // A FIFO or a device has nothing to rename over, and /dev/stdout or /proc/self/fd/N name an open
    // descriptor rather than a file: these are written where they are.
    const bool descriptor = path.rfind("/dev/", 0) == 0 || path.rfind("/proc/", 0) == 0;
    if (exists && (!S_ISREG(st.st_mode) || descriptor)) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (S_ISREG(st.st_mode) ? O_TRUNC : 0));
        if (fd_ < 0)
            Fail(ExitCode::Output, path + ": cannot write: " + Reason());
        ownsFd_ = true;
        return;
    }
    target_ = FollowLinks(path);
    exists = ::stat(target_.c_str(), &st) == 0;
    // Replacing a file one may not write would be a way round its permissions.
    if (exists && ::access(target_.c_str(), W_OK) != 0)
        Fail(ExitCode::Output, path + ": cannot write: " + Reason());
    std::string pattern = TemporaryPattern(target_, "");
    {
        const SignalsHeld held;
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0) {
            fs::path dir = fs::path(target_).parent_path();
            Fail(ExitCode::Output, path + ": cannot create a file in " + (dir.empty() ? "." : dir.string()) + ": " +
                                       Reason());
        }
        temp_ = pattern;
        ownsFd_ = true;
        RegisterTemporary(temp_);
    }
    if (exists) {
        // The replacement keeps the owner where the process may set it, and the mode.
        if (::fchown(fd_, st.st_uid, st.st_gid) != 0 && ::fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0) {
            // Neither: the file gets this process's owner, as a new one would.
        }
        ::fchmod(fd_, st.st_mode & 07777);
    } else {
        // mkstemp makes the file private; give it the permissions a new file would get.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0666 & ~mask);
    }
}

PendingOutput::~PendingOutput()
{
    if (ownsFd_ && fd_ >= 0)
        ::close(fd_);
    if (!temp_.empty()) {
        if (!committed_)
            ::unlink(temp_.c_str());
        UnregisterTemporary(temp_);
    }
}

std::string PendingOutput::Name() const { return path_ == "-" ? std::string("standard output") : path_; }

bool PendingOutput::Seekable() const { return fd_ >= 0 && ::lseek(fd_, 0, SEEK_CUR) != -1; }

void PendingOutput::Write(std::string_view bytes)
{
    if (fd_ == STDOUT_FILENO)
        std::fflush(stdout);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Fail(ExitCode::Output, Name() + ": write failed: " + (n < 0 ? Reason() : std::string("nothing written")));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void PendingOutput::Close()
{
    if (!ownsFd_ || fd_ < 0)
        return;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
        Fail(ExitCode::Output, Name() + ": write failed: " + Reason());
}

void CommitOutputs(std::initializer_list<PendingOutput*> outputs)
{
    struct Step {
        PendingOutput* output;
        bool existed;
        std::string backup;
    };
    std::vector<Step> steps;
    for (PendingOutput* output : outputs) {
        if (output == nullptr || output->committed_)
            continue;
        output->Close();
        if (!output->Direct())
            steps.push_back(Step{output, false, {}});
    }
    const SignalsHeld held;
    for (Step& step : steps) {
        struct stat st {};
        step.existed = ::lstat(step.output->target_.c_str(), &st) == 0;
        if (step.existed && steps.size() > 1)
            step.backup = LinkBackup(step.output->target_);
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        PendingOutput& output = *steps[i].output;
        if (::rename(output.temp_.c_str(), output.target_.c_str()) == 0) {
            output.committed_ = true;
            continue;
        }
        const std::string reason = Reason();
        // Back to how things were: the outputs already renamed get their old contents again.
        for (size_t j = 0; j < i; ++j) {
            const Step& done = steps[j];
            if (!done.backup.empty())
                ::rename(done.backup.c_str(), done.output->target_.c_str());
            else if (!done.existed)
                ::unlink(done.output->target_.c_str());
        }
        for (const Step& step : steps)
            if (!step.backup.empty())
                ::unlink(step.backup.c_str());
        Fail(ExitCode::Output, output.Name() + ": cannot put the output in place: " + reason);
    }
    for (const Step& step : steps)
        if (!step.backup.empty())
            ::unlink(step.backup.c_str());
    gOutputsInPlace = 1;
}

void WriteTextFile(const std::string& path, std::string_view text)
{
    PendingOutput output(path);
    output.Write(text);
    CommitOutputs({&output});
}
