// libsndfile handles as RAII objects: a reader of any format libsndfile knows (or headerless raw),
// a writer, and an output file that appears under its name only once it is complete.
#pragma once
#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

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

class AudioReader {
public:
    // path "-" reads standard input. raw describes headerless input; it is used for "-" and for
    // names ending in .raw or .pcm. Throws CliError(Input) with a message naming the file.
    // Standard input in a format that needs seeking (FLAC, AIFF, ...) is first copied to a
    // temporary file, removed as soon as it is open; WAV, AU and raw stream as they come.
    AudioReader(const std::string& path, const std::optional<RawFormat>& raw);

    const std::string& Path() const { return path_; }
    int Rate() const { return info_.samplerate; }
    int Channels() const { return info_.channels; }
    // Length in frames when the file states it; pipes do not.
    std::optional<int64_t> Frames() const;
    std::string FormatName() const;

    // Reads up to interleaved.size() / Channels() frames as floats (full scale 1.0, not clipped);
    // returns the frames read, 0 at the end.
    size_t Read(std::span<float> interleaved);

private:
    std::string path_;
    SF_INFO info_{};
    SndfileHandle handle_;
    bool seekable_ = false;
};

// Output container from a type name (wav flac aiff au raw) or from a file name's extension.
std::optional<int> OutputTypeFromName(const std::string& name);
std::optional<int> OutputTypeFromPath(const std::string& path);
// The extensions OutputTypeFromPath knows, for messages: ".wav .flac ...".
std::string OutputExtensions();

// The output goes to a temporary file beside the target and is renamed over it by Commit; if the
// object is destroyed uncommitted (an error, an interrupt) the temporary file is removed and an
// existing file of the target's name is untouched. Path "-" writes straight to standard output.
// A WAV to a pipe, where the header cannot be rewritten at the end, is written as streaming tools
// write it: the sizes in the header left at their maximum, the samples up to the end of the stream.
class OutputFile {
public:
    OutputFile(const std::string& path, int format, int rate);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void Write(std::span<const int16_t> samples);
    void WriteFloat(std::span<const float> samples);
    void Commit();
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string tempPath_;
    SndfileHandle handle_;
    bool committed_ = false;
};

// True when both names lead to the same file (or would, for a file not yet there).
bool SameFile(const std::string& a, const std::string& b);

// Writes a text file the same way: complete under its name or not at all. "-" is standard output.
void WriteTextFile(const std::string& path, const std::string& text);
