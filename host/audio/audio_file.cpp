#include "audio/audio_file.h"

#include "audio/streamed_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "files/errors.h"
#include "files/message_text.h"

namespace fs = std::filesystem;

namespace {

std::string Extension(const std::string& path) { return Lower(fs::path(path).extension().string()); }

bool IsRawName(const std::string& path)
{
    const std::string ext = Extension(path);
    return ext == ".raw" || ext == ".pcm";
}

std::string SubtypeName(int format)
{
    static const std::map<int, const char*> names = {
        {SF_FORMAT_PCM_S8, "8-bit"},        {SF_FORMAT_PCM_U8, "8-bit unsigned"},
        {SF_FORMAT_PCM_16, "16-bit"},       {SF_FORMAT_PCM_24, "24-bit"},
        {SF_FORMAT_PCM_32, "32-bit"},       {SF_FORMAT_FLOAT, "32-bit float"},
        {SF_FORMAT_DOUBLE, "64-bit float"}, {SF_FORMAT_ULAW, "u-law"},
        {SF_FORMAT_ALAW, "A-law"},          {SF_FORMAT_VORBIS, "Vorbis"},
        {SF_FORMAT_OPUS, "Opus"},           {SF_FORMAT_MPEG_LAYER_III, "layer III"},
    };
    const auto it = names.find(format & SF_FORMAT_SUBMASK);
    return it != names.end() ? it->second : "encoded";
}

std::string MajorName(int format)
{
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name != nullptr)
        return info.name;
    return "audio";
}

// What libsndfile noted while reading the header.
std::string HeaderLog(SNDFILE* file)
{
    std::string log(8192, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    log.resize(std::strlen(log.c_str()));
    return log;
}

std::optional<long long> LoggedNumber(const std::string& log, const std::regex& pattern, int group = 1)
{
    std::smatch match;
    if (!std::regex_search(log, match, pattern))
        return std::nullopt;
    try {
        return std::stoll(match[group]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Frames the header declares when it declares more than the file holds. libsndfile trims the
// length to the file and says so in its log: "data : 64000 (should be 32000)" for WAV (bytes),
// the COMM chunk's count for AIFF. Streamed files declare an open length (0 or all ones), which
// is no truncation.
std::optional<int64_t> DeclaredBeyondFile(SNDFILE* file, const SF_INFO& info)
{
    const std::string log = HeaderLog(file);
    static const std::regex dataBytes(R"(\ndata\s*:\s*(\d+)\s*\(should be (\d+)\))");
    static const std::regex commFrames(R"(Frame count read from 'COMM' chunk \((\d+)\))");
    if (const auto declared = LoggedNumber(log, dataBytes, 1)) {
        const auto held = LoggedNumber(log, dataBytes, 2);
        if (!held || *held <= 0 || *declared <= *held || *declared >= 0x7FFFF000LL || info.frames <= 0)
            return std::nullopt;
        return static_cast<int64_t>(static_cast<long double>(info.frames) * *declared / *held);
    }
    if (const auto declared = LoggedNumber(log, commFrames); declared && *declared > info.frames)
        return static_cast<int64_t>(*declared);
    return std::nullopt;
}

// A device (/dev/zero, a sound card's node) read as a stream: given its descriptor, libsndfile
// would take the device's size of 0 for the audio's length and read nothing. Through these calls
// it sees an endless file and reads until the device has no more.
sf_count_t DeviceLength(void*) { return std::numeric_limits<sf_count_t>::max() / 4; }

sf_count_t DeviceSeek(sf_count_t offset, int whence, void* user)
{
    auto& stream = *static_cast<DeviceStream*>(user);
    const sf_count_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? stream.position + offset : -1;
    if (target < 0 || ::lseek(stream.fd, static_cast<off_t>(target), SEEK_SET) < 0)
        return -1;
    stream.position = target;
    return target;
}

sf_count_t DeviceRead(void* data, sf_count_t count, void* user)
{
    auto& stream = *static_cast<DeviceStream*>(user);
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(stream.fd, static_cast<char*>(data) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    stream.position += done;
    return done;
}

sf_count_t DeviceWrite(const void*, sf_count_t, void*) { return 0; }

sf_count_t DeviceTell(void* user) { return static_cast<DeviceStream*>(user)->position; }

bool Seekable(int fd) { return ::lseek(fd, 0, SEEK_CUR) != -1; }

// Whether libsndfile can read standard input as it comes: a file can be sought in, and of the
// formats a pipe brings, WAV and AU need no seeking. The first bytes are looked at through tee(),
// which copies them out of the pipe without taking them.
bool StreamsFromStandardInput()
{
    if (Seekable(STDIN_FILENO))
        return true;
    struct stat status {};
    if (::fstat(STDIN_FILENO, &status) != 0 || !S_ISFIFO(status.st_mode))
        return false;
    int peek[2];
    if (::pipe(peek) != 0)
        return false;
    char magic[4] = {};
    ssize_t seen = 0;
    for (;;) {
        seen = ::tee(STDIN_FILENO, peek[1], sizeof magic, 0);
        if (seen < 0 && errno == EINTR && gInterruptSignal == 0)
            continue;
        if (seen <= 0 || seen == static_cast<ssize_t>(sizeof magic))
            break;
        // Fewer bytes than the magic so far: wait for more unless the writer has gone.
        pollfd hangup{STDIN_FILENO, POLLIN, 0};
        if (::poll(&hangup, 1, 0) == 1 && (hangup.revents & POLLHUP) != 0)
            break;
        ::usleep(1000);
        // The pipe still holds the bytes tee saw; read them back out of the copy before looking again.
        char discard[sizeof magic];
        [[maybe_unused]] const ssize_t n = ::read(peek[0], discard, static_cast<size_t>(seen));
    }
    if (seen > 0)
        seen = ::read(peek[0], magic, static_cast<size_t>(seen));
    ::close(peek[0]);
    ::close(peek[1]);
    if (seen < static_cast<ssize_t>(sizeof magic))
        return seen <= 0;  // nothing at all: let the reader say the input is empty
    const std::string head(magic, sizeof magic);
    return head == "RIFF" || head == "RIFX" || head == ".snd" || head == "dns.";
}

// Standard input copied whole to a temporary file, which is unlinked at once: nothing is left
// behind whatever happens, and the copy lives as long as the descriptor.
int SpoolStandardInput()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/echocancel-stdin-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        Fail(ExitCode::Input, "standard input: cannot keep a copy in " + fs::path(pattern).parent_path().string() +
                                  " to read it from: " + std::strerror(errno));
    ::unlink(pattern.c_str());
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR && gInterruptSignal == 0)
                continue;
            const std::string reason = gInterruptSignal != 0 ? "interrupted" : std::strerror(errno);
            ::close(fd);
            Fail(gInterruptSignal != 0 ? ExitCode::Interrupted : ExitCode::Input, "standard input: " + reason);
        }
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
    return fd;
}

// libsndfile closes the descriptor it was given when it cannot open the file, whatever it was told,
// and the owner's later close would then hit whatever the number has since been reused for (another
// row's output, in a batch worker running two rows). It gets a copy of its own to close instead.
SNDFILE* OpenThroughCopy(int fd, int mode, SF_INFO* info, const std::string& name, ExitCode code)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        Fail(code, name + ": cannot open: " + std::strerror(errno));
    return sf_open_fd(copy, mode, info, SF_TRUE);
}

std::string SecondsAndFrames(int64_t frames, int rate)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f s (%lld frames)", static_cast<double>(frames) / rate,
                  static_cast<long long>(frames));
    return buffer;
}

}  // namespace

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

FileDescriptor::~FileDescriptor() { Reset(-1); }

void FileDescriptor::Reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

AudioReader::AudioReader(const std::string& path, const std::optional<RawFormat>& raw) : path_(path)
{
    const bool isStdin = path == "-";
    const bool isRaw = isStdin ? raw.has_value() : IsRawName(path);
    if (isRaw && !raw)
        Fail(ExitCode::Input, path + ": headerless raw audio needs --raw-rate (and --raw-format if not s16)");
    int fd = STDIN_FILENO;
    bool device = false;
    if (isStdin) {
        struct stat st {};
        device = ::fstat(fd, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
        if (!device && !isRaw && !StreamsFromStandardInput()) {
            fd = SpoolStandardInput();
            fd_.Reset(fd);
            regular_ = true;
        }
    } else {
        // Opened once and checked through the descriptor: a FIFO opened twice would meet its
        // writer on the first open and lose it on the second.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            Fail(ExitCode::Input, path + (errno == ENOENT ? std::string(": no such file")
                                                          : ": cannot read: " + std::string(std::strerror(errno))));
        fd_.Reset(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            Fail(ExitCode::Input, path + ": cannot read: " + std::strerror(errno));
        if (S_ISDIR(st.st_mode))
            Fail(ExitCode::Input, path + ": is a directory, not an audio file");
        regular_ = S_ISREG(st.st_mode);
        device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
        if (regular_ && st.st_size == 0)
            Fail(ExitCode::Input, path + ": empty file, no audio");
    }
    if (isRaw) {
        info_.samplerate = raw->rate;
        info_.channels = raw->channels;
        info_.format = SF_FORMAT_RAW | raw->subtype | raw->endian;
    }
    SNDFILE* file = nullptr;
    if (device) {
        static SF_VIRTUAL_IO calls{DeviceLength, DeviceSeek, DeviceRead, DeviceWrite, DeviceTell};
        device_ = std::make_unique<DeviceStream>(DeviceStream{fd, 0});
        file = sf_open_virtual(&calls, SFM_READ, &info_, device_.get());
    } else {
        file = OpenThroughCopy(fd, SFM_READ, &info_, Name(), ExitCode::Input);
    }
    if (file == nullptr) {
        const std::string detail = sf_strerror(nullptr);
        // A header with a zero rate or channel count is refused by libsndfile as "incomplete";
        // its log still has the numbers.
        const std::string log = HeaderLog(nullptr);
        static const std::regex rate(R"(Sample Rate\s*:\s*(-?\d+))"), channels(R"(\n\s*Channels\s*:\s*(-?\d+))");
        if (const auto r = LoggedNumber(log, rate); r && *r <= 0)
            Fail(ExitCode::Input, Name() + ": the header gives a sample rate of " + std::to_string(*r) + " Hz");
        if (const auto c = LoggedNumber(log, channels); c && *c <= 0)
            Fail(ExitCode::Input, Name() + ": the header gives " + std::to_string(*c) + " channels");
        // A pipe has no name to tell raw audio by: say how to describe it.
        const std::string hint = isStdin ? "; headerless audio on standard input needs --raw-rate (and --raw-format "
                                           "if not s16)"
                                         : std::string();
        Fail(ExitCode::Input, Name() + ": not an audio format that can be read (" + detail + ")" + hint);
    }
    handle_.reset(file);
    if (info_.channels < 1)
        Fail(ExitCode::Input, Name() + ": no audio channels");
    if (info_.samplerate > kMaxInputRate)
        Fail(ExitCode::Input, Name() + ": sample rate " + std::to_string(info_.samplerate) + " Hz is above " +
                                  std::to_string(kMaxInputRate) + " Hz, the highest the tool converts");
    if (regular_)
        declaredFrames_ = DeclaredBeyondFile(file, info_);
    // Float files hold values beyond full scale; they are read as they are and clipped on conversion.
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
}

std::string AudioReader::Name() const { return InputName(path_); }

std::optional<int64_t> AudioReader::Frames() const
{
    // Only a regular file's count is known: libsndfile reports a huge or zero count for pipes and
    // zero for a device, which may never end.
    if (!regular_)
        return std::nullopt;
    return static_cast<int64_t>(info_.frames);
}

std::string AudioReader::FormatName() const { return ::FormatName(info_.format); }

std::string FormatName(int format) { return MajorName(format) + ", " + SubtypeName(format); }

size_t AudioReader::Read(std::span<float> interleaved)
{
    const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / info_.channels);
    const sf_count_t got = sf_readf_float(handle_.get(), interleaved.data(), frames);
    if (got < 0)
        Fail(ExitCode::Input, Name() + ": read error: " + sf_strerror(handle_.get()));
    if (got == 0)
        ended_ = true;
    framesRead_ += got;
    for (float& sample : interleaved.first(static_cast<size_t>(got) * info_.channels)) {
        if (std::isnan(sample)) {
            sample = 0.0f;
            ++nanSamples_;
        } else if (std::isinf(sample)) {
            sample = sample > 0 ? 1.0f : -1.0f;
            ++infiniteSamples_;
        }
    }
    return static_cast<size_t>(got);
}

std::optional<std::string> AudioReader::TakeTruncationNote()
{
    if (truncationTold_ || !regular_)
        return std::nullopt;
    int64_t declared = 0, held = 0;
    if (declaredFrames_) {
        declared = *declaredFrames_;
        held = info_.frames;
    } else if (ended_ && framesRead_ < info_.frames) {
        declared = info_.frames;
        held = framesRead_;
    } else {
        return std::nullopt;
    }
    truncationTold_ = true;
    return Name() + ": truncated: the header declares " + SecondsAndFrames(declared, info_.samplerate) +
           " but the file holds " + SecondsAndFrames(held, info_.samplerate) + "; processed as far as it goes";
}

std::optional<std::string> AudioReader::NonFiniteNote() const
{
    if (nanSamples_ == 0 && infiniteSamples_ == 0)
        return std::nullopt;
    std::ostringstream note;
    note << Name() << ":";
    if (nanSamples_ > 0)
        note << " " << nanSamples_ << " NaN samples read as silence" << (infiniteSamples_ > 0 ? ";" : "");
    if (infiniteSamples_ > 0)
        note << " " << infiniteSamples_ << " infinite samples read as full scale";
    return note.str();
}

std::optional<int> OutputTypeFromName(const std::string& name)
{
    static const std::map<std::string, int> types = {
        {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},   {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16}, {"aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16},     {"snd", SF_FORMAT_AU | SF_FORMAT_PCM_16},
        {"raw", SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
        {"pcm", SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
        // The compressed containers take their codec's own samples, not 16-bit ones.
        {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},   {"oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    };
    const std::string lower = Lower(name);
    const auto it = types.find(lower);
    if (it != types.end())
        return it->second;
    // Any other container libsndfile writes, under the extension it gives it, with 16-bit samples.
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int k = 0; k < count; ++k) {
        SF_FORMAT_INFO major{};
        major.format = k;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &major, sizeof major) != 0 || major.extension == nullptr ||
            lower != major.extension)
            continue;
        SF_INFO info{};
        info.samplerate = 16000;
        info.channels = 1;
        info.format = major.format | SF_FORMAT_PCM_16;
        if (sf_format_check(&info))
            return info.format;
    }
    return std::nullopt;
}

std::string OutputExtensions() { return ".wav .flac .ogg .opus .mp3 .aiff .au .raw .w64 .rf64 .caf ..."; }

std::optional<int> OutputTypeFromPath(const std::string& path)
{
    const std::string ext = Extension(path);
    if (ext.empty())
        return std::nullopt;
    return OutputTypeFromName(ext.substr(1));
}

OutputFile::OutputFile(const std::string& path, int format, int rate) : pending_(path)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = format;
    if (!sf_format_check(&info))
        Fail(ExitCode::Output, path + ": this container cannot hold mono audio at " + std::to_string(rate) +
                                   " Hz; choose a rate it takes with --out-rate (Opus: 8000 12000 16000 24000 48000)");
    if (!pending_.Seekable() && !StreamsToPipe(format))
        Fail(ExitCode::Output, pending_.Name() + ": cannot write " + MajorName(format) + " to a pipe or FIFO, " +
                                   "its header is completed last (use --out-type wav, au or raw)");
    if (!pending_.Seekable())
        stream_ = std::make_unique<StreamedOutput>(pending_, format, rate);
    SNDFILE* file = stream_ ? stream_->Open(rate) : OpenThroughCopy(pending_.Fd(), SFM_WRITE, &info, pending_.Name(), ExitCode::Output);
    if (file == nullptr)
        Fail(ExitCode::Output, pending_.Name() + ": cannot write: " + sf_strerror(nullptr));
    handle_.reset(file);
    // Resampled output can overshoot full scale; clip rather than wrap.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

void OutputFile::Write(std::span<const int16_t> samples)
{
    if (samples.empty())
        return;
    const sf_count_t n = static_cast<sf_count_t>(samples.size());
    if (sf_write_short(handle_.get(), samples.data(), n) != n)
        FailWrite();
}

void OutputFile::WriteFloat(std::span<const float> samples)
{
    if (samples.empty())
        return;
    const sf_count_t n = static_cast<sf_count_t>(samples.size());
    if (sf_write_float(handle_.get(), samples.data(), n) != n)
        FailWrite();
}

OutputFile::~OutputFile() = default;

void OutputFile::FailWrite()
{
    if (stream_)
        stream_->FailWrite();
    Fail(ExitCode::Output, pending_.Name() + ": write failed: " + sf_strerror(handle_.get()));
}

void OutputFile::Finish()
{
    if (!handle_)
        return;
    sf_write_sync(handle_.get());
    const int closeResult = sf_close(handle_.release());
    if (closeResult != 0)
        Fail(ExitCode::Output, pending_.Name() + ": write failed while closing");
    if (stream_)
        stream_->Flush();
    pending_.Close();
}

void OutputFile::Commit()
{
    Finish();
    CommitOutputs({&pending_});
}

bool SameFile(const std::string& a, const std::string& b)
{
    // An option not given names no file (and an empty path has no absolute form).
    if (a == "-" || b == "-" || a.empty() || b.empty())
        return false;
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec))
        return true;
    return fs::weakly_canonical(fs::absolute(a, ec), ec) == fs::weakly_canonical(fs::absolute(b, ec), ec);
}
