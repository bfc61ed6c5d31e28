// libFuzzer target over what the tool reads: audio files through the reader and frame source that
// `process` uses (any container libsndfile knows, or headerless raw audio from standard input),
// run files through the JSON reader, the run checks and the report renderer, and batch manifests
// through the parser, the output-conflict checks and the table. An input that starts with '{' or
// '[' is a run; one that starts with '#' a manifest; one whose first byte has its top bit set is
// raw audio whose first bytes give the format; anything else is an audio file. Errors must be CliErrors with a
// message; crashes, hangs, leaks and undefined behaviour are findings.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_file.h"
#include "audio/frame_source.h"
#include "batch/manifest.h"
#include "batch/output_conflicts.h"
#include "batch/table.h"
#include "policy/processing_rate.h"
#include "files/errors.h"
#include "files/json.h"
#include "report/report_html.h"

namespace {

// The input as a file of its own, opened by name as the tool opens its inputs.
class MemoryFile {
public:
    MemoryFile(const uint8_t* data, size_t size) : fd_(::memfd_create("fuzz-input", 0))
    {
        for (size_t done = 0; fd_ >= 0 && done < size;) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::lseek(fd_, 0, SEEK_SET);
    }
    ~MemoryFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int Fd() const { return fd_; }
    std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

// What `process` does with an input up to the canceller: the checks, the frame source, every frame.
void ReadLikeProcess(const std::string& path, const std::optional<RawFormat>& raw, int channelChoice)
{
    AudioReader reader(path, raw);
    if (reader.Rate() < 8000)
        return;  // refused by the tool before any frame is read
    const int channel = reader.Channels() > 1 ? channelChoice % (reader.Channels() + 1) : 1;
    FrameSource source(reader, channel, ProcessingRate(reader.Rate()));
    std::vector<int16_t> frame(static_cast<size_t>(ProcessingRate(reader.Rate()) / 100));
    for (int frames = 0; frames < 200000 && source.Next(frame) > 0; ++frames) {
    }
    (void)reader.TakeTruncationNote();
    (void)reader.NonFiniteNote();
}

void DrawRun(const uint8_t* data, size_t size)
{
    Json run;
    try {
        run = ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::runtime_error&) {
        return;
    }
    try {
        const std::string page = RenderReport(run);
        if (page.empty())
            __builtin_trap();
    } catch (const CliError&) {
    }
}

// What batch and the cluster mode do with a manifest before any row runs, and the table after.
void ReadManifestLikeBatch(const uint8_t* data, size_t size)
{
    std::vector<ManifestRow> rows = ParseManifest(std::string_view(reinterpret_cast<const char*>(data), size), "base");
    RefuseSharedOutputs(rows, "base/manifest.csv");
    (void)JsonConflict(rows, "base/manifest.csv", "base/batch.json");
    std::vector<RowResult> results(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        results[i].exitCode = rows[i].error.empty() ? 0 : 3;
        results[i].error = rows[i].error;
    }
    std::ostringstream table;
    PrintTable(table, "echocancel batch", "1 worker", rows, results, Totals{});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] == '{' || data[0] == '[') {
        DrawRun(data, size);
        return 0;
    }
    if (data[0] == '#') {
        ReadManifestLikeBatch(data, size);
        return 0;
    }
    try {
        if ((data[0] & 0x80) != 0 && size >= 4) {
            // Raw: byte 1 picks the sample format, byte 2 the channels, byte 3 the rate.
            static const char* const formats[] = {"s8", "u8", "s16", "s24", "s32", "f32", "f64", "alaw", "ulaw"};
            static const int rates[] = {8000, 11025, 16000, 22050, 44100, 48000, 96000, 768000};
            RawFormat raw;
            raw.subtype = *RawSubtypeFromName(formats[data[1] % 9]);
            raw.channels = 1 + data[2] % 8;
            raw.rate = rates[data[3] % 8];
            MemoryFile file(data + 4, size - 4);
            if (file.Fd() < 0 || ::dup2(file.Fd(), STDIN_FILENO) < 0)
                return 0;
            ReadLikeProcess("-", raw, data[0] & 0x7F);
        } else {
            MemoryFile file(data, size);
            if (file.Fd() < 0)
                return 0;
            ReadLikeProcess(file.Path(), std::nullopt, static_cast<int>(size % 7));
        }
    } catch (const CliError&) {
    }
    return 0;
}
