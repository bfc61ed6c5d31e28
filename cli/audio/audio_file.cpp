/*
 * Reads audio from files or standard input and writes the results so that a target file appears
 * only when it is complete. AudioReader decides between headerless and self-describing input, and
 * copies standard input to a temporary file when libsndfile could not read it as a stream.
 * OutputFile and WriteTextFile write to a temporary file beside the target and rename it at the
 * end; for OutputFile that step is Commit, and without it the destructor deletes the temporary.
 * The names of these temporaries sit in a small static table, which RemoveTemporaries walks to
 * delete what is left. Errors go to Fail with the exit code for input, output or interruption.
 */
#include "audio/audio_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "common/errors.h"

namespace fs = std::filesystem;

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string Extension(const std::string& path) { return Lower(fs::path(path).extension().string()); }

// Raw audio has no header to recognise, so the extension alone decides, in either case of letters.
bool IsRawName(const std::string& path)
{
    const std::string ext = Extension(path);
    return ext == ".raw" || ext == ".pcm";
}

// The reason a file cannot be opened, in the words of the file system where it has them.
void CheckReadable(const std::string& path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status))
        Fail(ExitCode::Input, path + ": no such file");
    if (fs::is_directory(status))
        Fail(ExitCode::Input, path + ": is a directory, not an audio file");
    // Opened only to learn whether reading is allowed and to get the system's reason if it is not.
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        Fail(ExitCode::Input, path + ": cannot read: " + std::strerror(errno));
    ::close(fd);
    // Size means something for regular files only; a named pipe or a device may report 0 and still
    // deliver audio.
    if (fs::is_regular_file(status) && fs::file_size(path, ec) == 0 && !ec)
        Fail(ExitCode::Input, path + ": empty file, no audio");
}

std::string SubtypeName(int format)
{
    static const std::map<int, const char*> names = {
        {SF_FORMAT_PCM_S8, "8-bit"},      {SF_FORMAT_PCM_U8, "8-bit unsigned"}, {SF_FORMAT_PCM_16, "16-bit"},
        {SF_FORMAT_PCM_24, "24-bit"},     {SF_FORMAT_PCM_32, "32-bit"},         {SF_FORMAT_FLOAT, "32-bit float"},
        {SF_FORMAT_DOUBLE, "64-bit float"}, {SF_FORMAT_ULAW, "u-law"},          {SF_FORMAT_ALAW, "A-law"},
    };
    // The subtype is one field of the format word; the mask drops the container and byte order
    // bits, which would make the lookup miss.
    const auto it = names.find(format & SF_FORMAT_SUBMASK);
    return it != names.end() ? it->second : "encoded";
}

std::string MajorName(int format)
{
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    // libsndfile answers this query without an open file, hence the null handle.
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name != nullptr)
        return info.name;
    return "audio";
}

// Moving by 0 from the current position changes nothing, but fails on pipes, sockets and
// terminals.
bool Seekable(int fd) { return ::lseek(fd, 0, SEEK_CUR) != -1; }

// Whether libsndfile can read standard input as it comes: a file can be sought in, and of the
// formats a pipe brings, WAV and AU need no seeking. The first bytes are looked at through tee(),
// which copies them out of the pipe without taking them.
bool StreamsFromStandardInput()
{
    if (Seekable(STDIN_FILENO))
        return true;
    // tee() works on pipes only, so a socket or a terminal is reported as not streamable and gets
    // spooled.
    struct stat status {};
    if (::fstat(STDIN_FILENO, &status) != 0 || !S_ISFIFO(status.st_mode))
        return false;
    int peek[2];
    if (::pipe(peek) != 0)
        return false;
    char magic[4] = {};
    ssize_t seen = 0;
    for (;;) {
        // With no flags, tee waits until the pipe holds something, and returns 0 once it is empty
        // and the writer has closed it.
        seen = ::tee(STDIN_FILENO, peek[1], sizeof magic, 0);
        // An interrupted call is repeated unless gInterruptSignal is set, so that the user's
        // interrupt ends the wait.
        if (seen < 0 && errno == EINTR && gInterruptSignal == 0)
            continue;
        if (seen <= 0 || seen == static_cast<ssize_t>(sizeof magic))
            break;
        // Fewer bytes than the magic so far: wait for more unless the writer has gone.
        pollfd hangup{STDIN_FILENO, POLLIN, 0};
        // A zero timeout only asks for the present state. Once the writer has hung up, no more
        // bytes can come and the short count is final.
        if (::poll(&hangup, 1, 0) == 1 && (hangup.revents & POLLHUP) != 0)
            break;
        ::usleep(1000);
        // The pipe still holds the bytes tee saw; read them back out of the copy before looking again.
        char discard[sizeof magic];
        // Each tee starts again at the front of the input pipe. Without this read, a first look at
        // 2 bytes and a second at 4 would leave 6 in the copy, the first two twice.
        [[maybe_unused]] const ssize_t n = ::read(peek[0], discard, static_cast<size_t>(seen));
    }
    if (seen > 0)
        seen = ::read(peek[0], magic, static_cast<size_t>(seen));
    ::close(peek[0]);
    ::close(peek[1]);
    // One to three bytes give false, so the input is spooled and libsndfile judges the copy.
    if (seen < static_cast<ssize_t>(sizeof magic))
        return seen <= 0;  // nothing at all: let the reader say the input is empty
    // The four markers are WAV in little and big endian and AU in big and little endian.
    const std::string head(magic, sizeof magic);
    return head == "RIFF" || head == "RIFX" || head == ".snd" || head == "dns.";
}

// Standard input copied whole to a temporary file, which is unlinked at once: nothing is left
// behind whatever happens, and the copy lives as long as the descriptor.
int SpoolStandardInput()
{
    // An empty TMPDIR counts as unset; otherwise the copy would be aimed at the root folder.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/echocancel-stdin-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        Fail(ExitCode::Input, "standard input: cannot keep a copy in " + fs::path(pattern).parent_path().string() +
                                  " to read it from: " + std::strerror(errno));
    ::unlink(pattern.c_str());
    // Copied in pieces of 64 KiB, so memory use does not grow with the input.
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR && gInterruptSignal == 0)
                continue;
            // The text is taken before close(), which may change errno.
            const std::string reason = gInterruptSignal != 0 ? "interrupted" : std::strerror(errno);
            ::close(fd);
            Fail(gInterruptSignal != 0 ? ExitCode::Interrupted : ExitCode::Input, "standard input: " + reason);
        }
        // write() may take only part of the buffer, so it is repeated from where it stopped until
        // all n bytes are stored.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                const std::string reason = std::strerror(errno);
                ::close(fd);
                Fail(ExitCode::Input, "standard input: cannot keep a copy to read it from: " + reason);
            }
            done += w;
        }
    }
    ::lseek(fd, 0, SEEK_SET);
    // The caller owns the descriptor, and closing it frees the disk space, as the file has no name
    // any more.
    return fd;
}

// Static arrays and sig_atomic_t flags let a signal handler read the table without allocating
// memory or taking a lock.
constexpr int kTemporarySlots = 4;
char gTemporaries[kTemporarySlots][4096];
volatile std::sig_atomic_t gTemporaryUsed[kTemporarySlots];

}  // namespace

// Takes the first free slot. When all four are in use, or the path with its terminator does not
// fit in 4096 bytes, the name is not recorded, and the file is then deleted only by the code that
// created it.
void RegisterTemporary(const std::string& path)
{
    for (int i = 0; i < kTemporarySlots; ++i) {
        if (gTemporaryUsed[i] == 0 && path.size() < sizeof gTemporaries[i]) {
            // The name is copied before the flag is set, because RemoveTemporaries goes by the
            // flag.
            std::memcpy(gTemporaries[i], path.c_str(), path.size() + 1);
            gTemporaryUsed[i] = 1;
            return;
        }
    }
}

// Only the flag is cleared; the old name stays until the slot is used again. A path that is not in
// the table is ignored, so calling this twice does no harm.
void UnregisterTemporary(const std::string& path)
{
    for (int i = 0; i < kTemporarySlots; ++i)
        if (gTemporaryUsed[i] != 0 && path == gTemporaries[i])
            gTemporaryUsed[i] = 0;
}

// Calls nothing but unlink, which POSIX allows inside a signal handler. The flags stay as they
// are.
void RemoveTemporaries()
{
    for (int i = 0; i < kTemporarySlots; ++i)
        if (gTemporaryUsed[i] != 0)
            ::unlink(gTemporaries[i]);
}

// Letter case does not matter, so S16 and s16 give the same subtype; an unknown name gives no
// value and leaves the message to the caller.
std::optional<int> RawSubtypeFromName(const std::string& name)
{
    static const std::map<std::string, int> subtypes = {
        {"s8", SF_FORMAT_PCM_S8},  {"u8", SF_FORMAT_PCM_U8},  {"s16", SF_FORMAT_PCM_16},
        {"s24", SF_FORMAT_PCM_24}, {"s32", SF_FORMAT_PCM_32}, {"f32", SF_FORMAT_FLOAT},
        {"f64", SF_FORMAT_DOUBLE}, {"alaw", SF_FORMAT_ALAW},  {"ulaw", SF_FORMAT_ULAW},
    };
    const auto it = subtypes.find(Lower(name));
    if (it == subtypes.end())
        return std::nullopt;
    return it->second;
}

// On return the stream is open at its first frame and info_ describes it.
AudioReader::AudioReader(const std::string& path, const std::optional<RawFormat>& raw) : path_(path)
{
    const bool isStdin = path == "-";
    // Standard input has no name to go by, so giving a raw format is what makes it raw. For a
    // named file the extension decides, and a raw format given with a .wav file is not used.
    const bool isRaw = isStdin ? raw.has_value() : IsRawName(path);
    if (isRaw && !raw)
        Fail(ExitCode::Input, path + ": headerless raw audio needs --raw-rate (and --raw-format if not s16)");
    if (!isStdin)
        CheckReadable(path);
    // For headerless data libsndfile takes rate, channels and encoding from the caller; for other
    // formats info_ stays zeroed and is filled in on opening.
    if (isRaw) {
        info_.samplerate = raw->rate;
        info_.channels = raw->channels;
        info_.format = SF_FORMAT_RAW | raw->subtype | raw->endian;
    }
    SNDFILE* file = nullptr;
    if (isStdin && !isRaw && !StreamsFromStandardInput()) {
        const int spool = SpoolStandardInput();
        // SF_TRUE hands the descriptor to libsndfile, so the spooled copy disappears when the
        // handle is closed.
        file = sf_open_fd(spool, SFM_READ, &info_, SF_TRUE);
        if (file == nullptr)
            ::close(spool);
    } else {
        // The 0 leaves standard input open when the handle is closed.
        file = isStdin ? sf_open_fd(STDIN_FILENO, SFM_READ, &info_, 0) : sf_open(path.c_str(), SFM_READ, &info_);
    }
    if (file == nullptr) {
        // No handle exists after a failed open, so the library's message is asked for with a null
        // one.
        const std::string detail = sf_strerror(nullptr);
        Fail(ExitCode::Input, (isStdin ? std::string("standard input") : path) +
                                  ": not an audio format that can be read (" + detail + ")");
    }
    handle_.reset(file);
    seekable_ = info_.seekable != 0;
    // Read divides by the channel count, so zero must not get past this point.
    if (info_.channels < 1)
        Fail(ExitCode::Input, path + ": no audio channels");
    // Float files hold values beyond full scale; they are read as they are and clipped on conversion.
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
}

std::optional<int64_t> AudioReader::Frames() const
{
    // libsndfile reports a huge or zero count for pipes; only a seekable file's count is known.
    if (!seekable_)
        return std::nullopt;
    return static_cast<int64_t>(info_.frames);
}

std::string AudioReader::FormatName() const
{
    return MajorName(info_.format) + ", " + SubtypeName(info_.format);
}

// Returns frames, not samples: room for 4096 floats on a stereo file asks for 2048 frames. A count
// of 0 means the end of the audio.
size_t AudioReader::Read(std::span<float> interleaved)
{
    const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / info_.channels);
    const sf_count_t got = sf_readf_float(handle_.get(), interleaved.data(), frames);
    if (got < 0)
        Fail(ExitCode::Input, path_ + ": read error: " + sf_strerror(handle_.get()));
    return static_cast<size_t>(got);
}

// Each type carries 16-bit samples. Raw output names its byte order, since it has no header to
// tell a reader.
std::optional<int> OutputTypeFromName(const std::string& name)
{
    static const std::map<std::string, int> types = {
        {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},   {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16}, {"aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16},     {"snd", SF_FORMAT_AU | SF_FORMAT_PCM_16},
        {"raw", SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
        {"pcm", SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
    };
    const auto it = types.find(Lower(name));
    if (it == types.end())
        return std::nullopt;
    return it->second;
}

std::string OutputExtensions() { return ".wav .flac .aiff .aif .au .snd .raw .pcm"; }

// The extension's dot is dropped before the lookup: "call.WAV" becomes ".wav", then "wav". A path
// without an extension gives no value.
std::optional<int> OutputTypeFromPath(const std::string& path)
{
    const std::string ext = Extension(path);
    if (ext.empty())
        return std::nullopt;
    return OutputTypeFromName(ext.substr(1));
}

// RIFF and data sizes at their maximum: a reader takes the samples up to the end of the stream.
static void WriteStreamingWavHeader(int fd, int rate)
{
    // 44 bytes are the RIFF header, a 16-byte fmt chunk and the head of the data chunk; the
    // samples follow directly.
    unsigned char header[44];
    // Bytes are placed one by one, low byte first, whatever the machine's own order: a rate of
    // 16000 (0x3e80) is stored as 80 3e 00 00.
    auto put16 = [&](int at, uint32_t v) {
        header[at] = static_cast<unsigned char>(v & 0xff);
        header[at + 1] = static_cast<unsigned char>((v >> 8) & 0xff);
    };
    auto put32 = [&](int at, uint32_t v) {
        put16(at, v & 0xffff);
        put16(at + 2, v >> 16);
    };
    std::memcpy(header, "RIFF", 4);
    put32(4, 0xffffffffu);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(16, 16);                               // fmt chunk size
    put16(20, 1);                                // PCM
    put16(22, 1);                                // mono
    put32(24, static_cast<uint32_t>(rate));      // samples per second
    put32(28, static_cast<uint32_t>(rate) * 2);  // bytes per second
    put16(32, 2);                                // bytes per frame
    put16(34, 16);                               // bits per sample
    std::memcpy(header + 36, "data", 4);
    put32(40, 0xffffffffu);
    // A pipe may accept only part of the header, so the rest is sent in further calls.
    for (size_t done = 0; done < sizeof header;) {
        const ssize_t n = ::write(fd, header + done, sizeof header - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Fail(ExitCode::Output, std::string("standard output: write failed: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

// Opens a new temporary file in the target's folder, where a rename can later put it in place, and
// registers it for removal on a signal; returns its descriptor and sets temp to its path.
static int CreateTemporaryBeside(const std::string& path, std::string& temp)
{
    std::error_code ec;
    if (fs::is_directory(path, ec))
        Fail(ExitCode::Output, path + ": is a directory");
    fs::path dir = fs::path(path).parent_path();
    // A bare file name has no parent; "." keeps the temporary in the current folder and so on the
    // same file system, which rename needs.
    if (dir.empty())
        dir = ".";
    // For "out/a.wav" this gives "out/.a.wav.echocancel-XXXXXX". mkstemp replaces the X's in the
    // string itself, so pattern then holds the real name.
    std::string pattern = (dir / ("." + fs::path(path).filename().string() + ".echocancel-XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        Fail(ExitCode::Output, path + ": cannot create a file in " + dir.string() + ": " + std::strerror(errno));
    temp = pattern;
    RegisterTemporary(temp);
    // mkstemp makes the file private; give it the permissions a new file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    return fd;
}

// Format and rate are checked before any file is created, so a combination that cannot work leaves
// nothing behind.
OutputFile::OutputFile(const std::string& path, int format, int rate) : path_(path)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = format;
    if (!sf_format_check(&info))
        Fail(ExitCode::Output, path + ": this container cannot hold 16-bit mono at " + std::to_string(rate) + " Hz");

    int fd = STDOUT_FILENO;
    if (path != "-")
        fd = CreateTemporaryBeside(path, tempPath_);
    // libsndfile goes back to fill in the sizes of a WAV header, which a pipe does not allow. The
    // header is therefore written here, and libsndfile is opened for bare little-endian samples
    // behind it.
    if (path == "-" && !Seekable(fd) && (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV) {
        WriteStreamingWavHeader(fd, rate);
        info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    } else if (path == "-" && !Seekable(fd) && (format & SF_FORMAT_TYPEMASK) != SF_FORMAT_AU &&
               (format & SF_FORMAT_TYPEMASK) != SF_FORMAT_RAW) {
        Fail(ExitCode::Output, "standard output: a pipe takes WAV, AU or raw output (--out-type wav|au|raw), not " +
                                   MajorName(format));
    }
    // The last argument makes libsndfile close the temporary's descriptor but leave standard
    // output open.
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, path != "-");
    if (file == nullptr) {
        const std::string detail = sf_strerror(nullptr);
        // The destructor does not run for an object whose constructor did not finish, so the
        // temporary is removed here.
        if (!tempPath_.empty()) {
            ::close(fd);
            ::unlink(tempPath_.c_str());
            UnregisterTemporary(tempPath_);
            tempPath_.clear();
        }
        Fail(ExitCode::Output, (path == "-" ? std::string("standard output") : path) + ": cannot write: " + detail);
    }
    handle_.reset(file);
    // Resampled output can overshoot full scale; clip rather than wrap.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

// Without a completed Commit the temporary is deleted and whatever stood at the target path stays
// as it was.
OutputFile::~OutputFile()
{
    // Closed first, since closing may still write header data.
    handle_.reset();
    if (!committed_ && !tempPath_.empty())
        ::unlink(tempPath_.c_str());
    if (!tempPath_.empty())
        UnregisterTemporary(tempPath_);
}

void OutputFile::Write(std::span<const int16_t> samples)
{
    if (samples.empty())
        return;
    const sf_count_t n = static_cast<sf_count_t>(samples.size());
    // Fewer samples written than asked for, as on a full disk, counts as a failure.
    if (sf_write_short(handle_.get(), samples.data(), n) != n)
        Fail(ExitCode::Output, path_ + ": write failed: " + sf_strerror(handle_.get()));
}

// Takes samples with full scale at 1.0; libsndfile converts them to 16 bits and clips what lies
// beyond, as set in the constructor.
void OutputFile::WriteFloat(std::span<const float> samples)
{
    if (samples.empty())
        return;
    const sf_count_t n = static_cast<sf_count_t>(samples.size());
    if (sf_write_float(handle_.get(), samples.data(), n) != n)
        Fail(ExitCode::Output, path_ + ": write failed: " + sf_strerror(handle_.get()));
}

// Must follow the last write, because the handle is gone afterwards. On standard output there is
// no temporary, so it only syncs and closes the stream.
void OutputFile::Commit()
{
    if (handle_) {
        // The data is pushed to disk before the rename, so that the target name does not come to
        // stand for unwritten content.
        sf_write_sync(handle_.get());
        // release() gives up ownership first, so the destructor cannot close the handle a second
        // time.
        const int closeResult = sf_close(handle_.release());
        if (closeResult != 0)
            Fail(ExitCode::Output, path_ + ": write failed while closing");
    }
    if (!tempPath_.empty()) {
        // rename replaces an existing target in one step; a reader sees the old file or the
        // complete new one.
        if (::rename(tempPath_.c_str(), path_.c_str()) != 0)
            Fail(ExitCode::Output, path_ + ": cannot put the output in place: " + std::strerror(errno));
        UnregisterTemporary(tempPath_);
    }
    // Set last: after an earlier failure the destructor still treats the output as unfinished.
    committed_ = true;
}

bool SameFile(const std::string& a, const std::string& b)
{
    // An option not given names no file (and an empty path has no absolute form).
    if (a == "-" || b == "-" || a.empty() || b.empty())
        return false;
    std::error_code ec;
    // Catches hard and symbolic links, where two different names lead to one file.
    if (fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec))
        return true;
    // An output often does not exist yet, so names are compared as well: "out.wav" and "./out.wav"
    // resolve to the same path.
    return fs::weakly_canonical(fs::absolute(a, ec), ec) == fs::weakly_canonical(fs::absolute(b, ec), ec);
}

void WriteTextFile(const std::string& path, const std::string& text)
{
    if (path == "-") {
        // fwrite may only fill stdio's buffer, so the flush is needed for a write error to show
        // here.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
            Fail(ExitCode::Output, "standard output: write failed");
        return;
    }
    std::string temp;
    const int fd = CreateTemporaryBeside(path, temp);
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) {
            // Saved before the clean-up calls below, which may overwrite errno.
            const std::string reason = std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            UnregisterTemporary(temp);
            Fail(ExitCode::Output, path + ": write failed: " + reason);
        }
        written += static_cast<size_t>(n);
    }
    // close() can report a delayed write error, so the rename happens only after it succeeds;
    // until then the old file stays in place.
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        ::unlink(temp.c_str());
        UnregisterTemporary(temp);
        Fail(ExitCode::Output, path + ": cannot put the file in place: " + reason);
    }
    // After the rename the temporary name no longer exists, so its slot is freed for the next
    // file.
    UnregisterTemporary(temp);
}
