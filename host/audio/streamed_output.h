// Audio to a pipe, a FIFO or a device, where nothing can be rewritten at the end: the
// header is written with its sizes left open, as streaming tools write it, and goes out together
// with the first stretch of audio, so that a reader detecting the type on a pipe sees both at once.
#pragma once
#include <sndfile.h>

#include <string>

#include "files/errors.h"
#include "files/output_files.h"

// What arrives first at a reader: the header and at least this much audio (about 0.13 s at 16 kHz),
// or all of it for a shorter output.
constexpr size_t kFirstStreamedAudioBytes = 4096;

// True for the containers that stream: WAV and AU (their header can leave the length open), raw.
bool StreamsToPipe(int format);

class StreamedOutput {
public:
    // format: SF_FORMAT_WAV, SF_FORMAT_AU or SF_FORMAT_RAW with a 16-bit subtype.
    StreamedOutput(PendingOutput& pending, int format, int rate);
    StreamedOutput(const StreamedOutput&) = delete;
    StreamedOutput& operator=(const StreamedOutput&) = delete;

    // libsndfile writes the samples through this: RAW 16-bit in the container's byte order.
    SNDFILE* Open(int rate);
    // Sends what is still held (a short output's header and audio).
    void Flush();
    // The failure of the last write, thrown where libsndfile returned short (never through it).
    [[noreturn]] void FailWrite();

private:
    static sf_count_t Write(const void* data, sf_count_t count, void* user);
    static sf_count_t Tell(void* user);
    static sf_count_t Seek(sf_count_t offset, int whence, void* user);
    static sf_count_t Length(void* user);
    static sf_count_t Read(void* data, sf_count_t count, void* user);
    void Send(const std::string& bytes);

    PendingOutput& pending_;
    int rawFormat_;
    std::string held_;       // the header and the first audio, until there is enough of it
    bool sent_ = false;      // held_ has gone out; audio goes straight through
    sf_count_t written_ = 0;  // audio bytes libsndfile has written
    std::string error_;      // why the last write failed
    ExitCode errorCode_ = ExitCode::Output;
};
