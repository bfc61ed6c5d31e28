// libsndfile handles as RAII objects: a reader of any format libsndfile knows (or headerless raw),
// a writer, and an output file that appears under its name only once it is complete.
#pragma once
#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "files/output_files.h"

struct RawFormat {
    int rate = 0;
    int channels = 1;
    int subtype = SF_FORMAT_PCM_16;
    int endian = SF_ENDIAN_LITTLE;
};

// Parses the --raw-format names (s8 u8 s16 s24 s32 f32 f64 alaw ulaw); nullopt for anything else.
std::optional<int> RawSubtypeFromName(const std::string& name);

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

// A file descriptor closed on destruction.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }
    void Reset(int fd);

private:
    int fd_ = -1;
};

// Where a device read as a stream stands.
struct DeviceStream {
    int fd;
    sf_count_t position;
};

// Inputs above this rate are refused rather than converted.
constexpr int kMaxInputRate = 768000;

class AudioReader {
public:
    // path "-" reads standard input. raw describes headerless input; it is used for "-" and for
    // names ending in .raw or .pcm. The file is opened once (a FIFO's writer sees one reader).
    // Standard input in a format that needs seeking (FLAC, AIFF, ...) is first copied to a
    // temporary file, removed as soon as it is open; WAV, AU and raw stream as they come.
    // Throws CliError(Input) with a message naming the file.
    AudioReader(const std::string& path, const std::optional<RawFormat>& raw);

    const std::string& Path() const { return path_; }
    // The name for messages: the path, or "standard input".
    std::string Name() const;
    int Rate() const { return info_.samplerate; }
    int Channels() const { return info_.channels; }
    // Length in frames when known ahead, as for a regular file; pipes, FIFOs and devices
    // (/dev/zero never ends) are streams of unknown length.
    std::optional<int64_t> Frames() const;
    std::string FormatName() const;

    // Reads up to interleaved.size() / Channels() frames as floats (full scale 1.0, not clipped);
    // returns the frames read, 0 at the end. A float file's NaN samples are read as 0 and its
    // infinities as full scale, so that what follows only ever sees numbers.
    size_t Read(std::span<float> interleaved);

    // Once per input, when known: the header declares more audio than the file holds. Known at
    // the start where the header and the file's length disagree, else once the reading ends short.
    std::optional<std::string> TakeTruncationNote();
    // How many samples were NaN or infinite, said once the input is read.
    std::optional<std::string> NonFiniteNote() const;

private:
    std::string path_;
    SF_INFO info_{};
    FileDescriptor fd_;
    std::unique_ptr<DeviceStream> device_;  // how a device is read, when it is one
    SndfileHandle handle_;  // after fd_ and device_: closed before them
    bool regular_ = false;
    std::optional<int64_t> declaredFrames_;  // from the header, when more than the file holds
    int64_t framesRead_ = 0;
    bool ended_ = false;
    bool truncationTold_ = false;
    int64_t nanSamples_ = 0, infiniteSamples_ = 0;
};

// Output container from a type name (wav flac ogg opus mp3 aiff au raw, or any other extension
// libsndfile writes) or from a file name's extension.
std::optional<int> OutputTypeFromName(const std::string& name);
std::optional<int> OutputTypeFromPath(const std::string& path);
// The extensions OutputTypeFromPath knows, for messages: ".wav .flac ...".
std::string OutputExtensions();

// Audio written through a PendingOutput (see common/output_files.h): to a temporary beside the
// target, put in place by Commit, or by CommitOutputs together with the run's other outputs; if the
// object is destroyed uncommitted (an error, an interrupt) the temporary is removed and an existing
// file of the target's name is untouched. "-", FIFOs and devices are written directly; a WAV
// there, whose header cannot be rewritten at the end, is written as streaming tools write it: the
// sizes in the header left at their maximum, the samples up to the end of the stream.
class OutputFile {
public:
    OutputFile(const std::string& path, int format, int rate);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void Write(std::span<const int16_t> samples);
    void WriteFloat(std::span<const float> samples);
    // Completes the file (its header); it still waits to be put in place.
    void Finish();
    // Finish, and put it in place on its own.
    void Commit();
    const std::string& Path() const { return pending_.Path(); }
    PendingOutput& Pending() { return pending_; }

private:
    [[noreturn]] void FailWrite();

    PendingOutput pending_;
    std::unique_ptr<class StreamedOutput> stream_;  // for a pipe, a FIFO or a device
    SndfileHandle handle_;  // after pending_ and stream_: closed before them
};

// A libsndfile format for people: "WAV (Microsoft), 16-bit".
std::string FormatName(int format);

// True when both names lead to the same file (or would, for a file not yet there).
bool SameFile(const std::string& a, const std::string& b);

