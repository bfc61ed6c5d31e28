#include "files/output_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

#include "files/errors.h"

namespace fs = std::filesystem;

namespace {

// Temporaries a terminating signal removes. A slot is claimed (kFilling) before its name is written
// and handed to the handler (kHeld) after, so rows on two threads of a batch worker never share one
// and the handler never reads a name half-written.
constexpr int kTemporarySlots = 8;
constexpr int kFree = 0, kFilling = 1, kHeld = 2;
char gTemporaries[kTemporarySlots][PATH_MAX];
std::atomic<int> gTemporaryUsed[kTemporarySlots];
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

// The process's file-creation mask, read without setting it: umask() can only be read by changing
// it, and for that moment a folder or file another thread makes would get no mask at all.
mode_t ProcessUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    static std::mutex once;
    const std::lock_guard<std::mutex> lock(once);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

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

// A link in a sticky world-writable folder (/tmp) may have been planted there by anyone: it is
// followed only when this user or the folder's owner owns it, as the kernel does when it protects
// such links. Otherwise a privileged run could be led to replace any file.
void RefuseProtectedLink(const std::string& path, const std::string& link, const struct stat& linkStat)
{
    fs::path dir = fs::path(link).parent_path();
    if (dir.empty())
        dir = ".";
    struct stat ds {};
    if (::stat(dir.c_str(), &ds) != 0 || (ds.st_mode & S_ISVTX) == 0 || (ds.st_mode & S_IWOTH) == 0)
        return;
    if (linkStat.st_uid == ::geteuid() || linkStat.st_uid == ds.st_uid)
        return;
    Fail(ExitCode::Output, path + ": not following the symbolic link " + link + ": it lies in the sticky " +
                               "world-writable folder " + dir.string() + " and belongs neither to this user " +
                               "nor to the folder's owner");
}

// The same rule for the links among the folders above a name, which the kernel follows too when
// it creates the temporary and renames it.
void RefuseProtectedFolderLinks(const std::string& path, const std::string& name)
{
    fs::path prefix;
    const fs::path folder = fs::path(name).parent_path();
    for (const fs::path& part : folder) {
        prefix /= part;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            RefuseProtectedLink(path, prefix.string(), st);
    }
}

// The file a name leads to, following symbolic links (which may dangle: the file is then created).
std::string FollowLinks(const std::string& path)
{
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        RefuseProtectedFolderLinks(path, current);
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        RefuseProtectedLink(path, current, st);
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

// The six characters mkstemp would choose, for names made by linking rather than creating.
std::string RandomSuffix()
{
    // One generator a thread: rows on two threads of a batch worker name their files at once.
    thread_local std::mt19937_64 random{std::random_device{}() ^ static_cast<uint64_t>(::getpid())};
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix(6, 'x');
    for (char& c : suffix)
        c = letters[random() % (sizeof letters - 1)];
    return suffix;
}

// Removes the temporaries of this target that runs killed outright left behind: a living run
// holds its temporary locked. Backups ("old-") are left: they are hard links to a target, which
// nothing locks, and exist only while a run puts its outputs in place.
void RemoveStaleTemporaries(const std::string& target)
{
    const fs::path pattern(TemporaryPattern(target, ""));
    const std::string name = pattern.filename().string();
    const std::string prefix = name.substr(0, name.size() - 6);
    const fs::path dir = pattern.parent_path();
    DIR* folder = ::opendir(dir.c_str());
    if (folder == nullptr)
        return;
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view n = entry->d_name;
        if (n.size() == name.size() && n.substr(0, prefix.size()) == prefix)
            candidates.emplace_back(n);
    }
    ::closedir(folder);
    for (const std::string& n : candidates) {
        const std::string path = (dir / n).string();
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.c_str());
        ::close(fd);
    }
}

// Descriptor of an unnamed file in the target's folder that can later be given a name through
// /proc/self/fd; -1 where the file system or the system cannot.
int OpenUnnamed(const std::string& target)
{
    fs::path dir = fs::path(target).parent_path();
    if (dir.empty())
        dir = ".";
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::access(proc.c_str(), F_OK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Gives the unnamed file held by fd a temporary name beside the target; empty when it cannot.
std::string NameUnnamed(int fd, const std::string& target)
{
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = TemporaryPattern(target, "");
        name.replace(name.size() - 6, 6, RandomSuffix());
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return name;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

// A named temporary, locked, made private by mkstemp. Retried when a stale-name clean-up running
// beside it took the name between its creation and its lock.
int OpenNamed(const std::string& target, std::string& name)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        name = TemporaryPattern(target, "");
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return -1;
        struct stat mine {}, named {};
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &mine) == 0 && ::stat(name.c_str(), &named) == 0 &&
            mine.st_ino == named.st_ino && mine.st_dev == named.st_dev)
            return fd;
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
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
    if (path.size() >= sizeof gTemporaries[0])
        return;
    for (int i = 0; i < kTemporarySlots; ++i) {
        int expected = kFree;
        if (gTemporaryUsed[i].compare_exchange_strong(expected, kFilling)) {
            std::memcpy(gTemporaries[i], path.c_str(), path.size() + 1);
            gTemporaryUsed[i].store(kHeld);
            return;
        }
    }
}

void UnregisterTemporary(const std::string& path)
{
    for (int i = 0; i < kTemporarySlots; ++i)
        if (gTemporaryUsed[i].load() == kHeld && path == gTemporaries[i]) {
            gTemporaryUsed[i].store(kFree);
            return;
        }
}

void ForgetTemporaries()
{
    for (int i = 0; i < kTemporarySlots; ++i)
        gTemporaryUsed[i].store(kFree);
}

void RemoveTemporaries()
{
    for (int i = 0; i < kTemporarySlots; ++i)
        if (gTemporaryUsed[i].load() == kHeld)
            ::unlink(gTemporaries[i]);
}

PendingOutput::PendingOutput(const std::string& path) : path_(path)
{
    if (path == "-") {
        target_ = path;
        fd_ = STDOUT_FILENO;
        direct_ = true;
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
        direct_ = true;
        return;
    }
    target_ = FollowLinks(path);
    exists = ::stat(target_.c_str(), &st) == 0;
    // Replacing a file one may not write would be a way round its permissions.
    if (exists && ::access(target_.c_str(), W_OK) != 0)
        Fail(ExitCode::Output, path + ": cannot write: " + Reason());
    // Names a killed run (or an older tool) left are removed even when this run needs none.
    RemoveStaleTemporaries(target_);
    {
        const SignalsHeld held;
        fd_ = OpenUnnamed(target_);
        if (fd_ >= 0) {
            keepFd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
            if (keepFd_ < 0 || ::flock(keepFd_, LOCK_EX) != 0) {
                // No descriptor to spare: the named kind below says why if it cannot do either.
                if (keepFd_ >= 0)
                    ::close(keepFd_);
                ::close(fd_);
                keepFd_ = fd_ = -1;
            }
        }
        if (fd_ < 0) {
            std::string name;
            fd_ = OpenNamed(target_, name);
            if (fd_ >= 0) {
                keepFd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
                temp_ = name;
                RegisterTemporary(temp_);
                if (keepFd_ < 0) {
                    const std::string reason = Reason();
                    ::close(fd_);
                    fd_ = -1;
                    Fail(ExitCode::Output, path + ": cannot write: " + reason);
                }
            }
        }
        if (fd_ < 0) {
            fs::path dir = fs::path(target_).parent_path();
            Fail(ExitCode::Output, path + ": cannot create a file in " + (dir.empty() ? "." : dir.string()) + ": " +
                                       Reason());
        }
        ownsFd_ = true;
    }
    if (exists) {
        // The replacement keeps the owner where the process may set it, and the mode.
        if (::fchown(fd_, st.st_uid, st.st_gid) != 0 && ::fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0) {
            // Neither: the file gets this process's owner, as a new one would.
        }
        ::fchmod(fd_, st.st_mode & 07777);
    } else {
        // The temporary is private; give it the permissions a new file would get.
        ::fchmod(fd_, 0666 & ~ProcessUmask());
    }
}

PendingOutput::~PendingOutput()
{
    if (ownsFd_ && fd_ >= 0)
        ::close(fd_);
    if (keepFd_ >= 0)
        ::close(keepFd_);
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
        // A reader that closed standard output (| head) has all it wanted: the tool stops quietly,
        // as a filter killed by SIGPIPE does; the temporaries of its other outputs are removed.
        if (n < 0 && errno == EPIPE && fd_ == STDOUT_FILENO)
            Fail(ExitCode::ReaderGone, "");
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
        PendingOutput& output = *step.output;
        if (!output.temp_.empty())
            continue;
        output.temp_ = NameUnnamed(output.keepFd_, output.target_);
        if (output.temp_.empty()) {
            // The outputs named so far are removed with their PendingOutput.
            const std::string reason = Reason();
            Fail(ExitCode::Output, output.Name() + ": cannot put the output in place: " + reason);
        }
        RegisterTemporary(output.temp_);
    }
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

void MakeParentFolders(const std::string& path)
{
    const fs::path folder = fs::path(path).parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::is_directory(folder, ec) && !fs::create_directories(folder, ec) && ec)
        Fail(ExitCode::Output, path + ": cannot create the folder " + folder.string() + ": " + ec.message());
}
