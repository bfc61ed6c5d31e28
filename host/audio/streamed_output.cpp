#include "audio/streamed_output.h"

#include <cerrno>
#include <cstring>

#include "files/errors.h"

namespace {

void Put16(std::string& out, uint32_t v, bool bigEndian)
{
    const char lo = static_cast<char>(v & 0xff), hi = static_cast<char>((v >> 8) & 0xff);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
}

void Put32(std::string& out, uint32_t v, bool bigEndian)
{
    Put16(out, bigEndian ? v >> 16 : v & 0xffff, bigEndian);
    Put16(out, bigEndian ? v & 0xffff : v >> 16, bigEndian);
}

// RIFF and data sizes at their maximum: a reader takes the samples up to the end of the stream.
std::string WavHeader(int rate)
{
    std::string h = "RIFF";
    Put32(h, 0xffffffffu, false);
    h += "WAVEfmt ";
    Put32(h, 16, false);                              // fmt chunk size
    Put16(h, 1, false);                               // PCM
    Put16(h, 1, false);                               // mono
    Put32(h, static_cast<uint32_t>(rate), false);     // samples per second
    Put32(h, static_cast<uint32_t>(rate) * 2, false); // bytes per second
    Put16(h, 2, false);                               // bytes per frame
    Put16(h, 16, false);                              // bits per sample
    h += "data";
    Put32(h, 0xffffffffu, false);
    return h;
}

// The data size all ones, "unknown" in the format's own terms.
std::string AuHeader(int rate)
{
    std::string h = ".snd";
    Put32(h, 24, true);                           // header size, as libsndfile writes the file
    Put32(h, 0xffffffffu, true);                  // data size unknown
    Put32(h, 3, true);                            // 16-bit linear PCM
    Put32(h, static_cast<uint32_t>(rate), true);  // samples per second
    Put32(h, 1, true);                            // mono
    return h;
}

}  // namespace

bool StreamsToPipe(int format)
{
    const int major = format & SF_FORMAT_TYPEMASK;
    return major == SF_FORMAT_WAV || major == SF_FORMAT_AU || major == SF_FORMAT_RAW;
}

StreamedOutput::StreamedOutput(PendingOutput& pending, int format, int rate) : pending_(pending)
{
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
        held_ = WavHeader(rate);
        rawFormat_ = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
        break;
    case SF_FORMAT_AU:
        held_ = AuHeader(rate);
        rawFormat_ = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG;
        break;
    default:
        rawFormat_ = format;
        break;
    }
}

SNDFILE* StreamedOutput::Open(int rate)
{
    static SF_VIRTUAL_IO io = {&StreamedOutput::Length, &StreamedOutput::Seek, &StreamedOutput::Read,
                               &StreamedOutput::Write, &StreamedOutput::Tell};
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = rawFormat_;
    return sf_open_virtual(&io, SFM_WRITE, &info, this);
}

void StreamedOutput::Send(const std::string& bytes)
{
    try {
        pending_.Write(bytes);
    } catch (const CliError& e) {
        error_ = e.what();
        errorCode_ = e.Code();
        throw;
    }
}

sf_count_t StreamedOutput::Write(const void* data, sf_count_t count, void* user)
{
    auto& self = *static_cast<StreamedOutput*>(user);
    // Nothing may be thrown through libsndfile: a failure is a short count, told by FailWrite.
    try {
        const std::string bytes(static_cast<const char*>(data), static_cast<size_t>(count));
        if (self.sent_) {
            self.Send(bytes);
        } else {
            self.held_ += bytes;
            if (self.held_.size() >= kFirstStreamedAudioBytes) {
                self.Send(self.held_);
                self.held_.clear();
                self.sent_ = true;
            }
        }
    } catch (const CliError&) {
        return 0;
    }
    self.written_ += count;
    return count;
}

sf_count_t StreamedOutput::Tell(void* user) { return static_cast<StreamedOutput*>(user)->written_; }

// A stream only goes forward: the one seek that can be honoured is to where it stands.
sf_count_t StreamedOutput::Seek(sf_count_t offset, int whence, void* user)
{
    const sf_count_t at = static_cast<StreamedOutput*>(user)->written_;
    const sf_count_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? at + offset : -1;
    return target == at ? at : -1;
}

sf_count_t StreamedOutput::Length(void* user) { return static_cast<StreamedOutput*>(user)->written_; }

sf_count_t StreamedOutput::Read(void*, sf_count_t, void*) { return 0; }

void StreamedOutput::Flush()
{
    if (sent_)
        return;
    sent_ = true;
    if (!held_.empty())
        pending_.Write(held_);
    held_.clear();
}

void StreamedOutput::FailWrite()
{
    Fail(errorCode_, error_.empty() ? pending_.Name() + ": write failed" : error_);
}
