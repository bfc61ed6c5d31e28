// A generated call for the live-host tests: a speech-like far end, its echo through a small room
// after a bulk delay, a local talker in the second half and a little noise; WAV files of it, and the
// tool's own output on them, which every live path must reproduce bit for bit.
#pragma once
#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/synthetic_call_signals.h"
#include "support/tool_run.h"

namespace live_test {

struct Call {
    int rate = 16000;
    std::vector<int16_t> far, near;
};

// echoDelayMs: far end to the echo's bulk delay (the room's direct sound comes 3 ms later). A path
// change at changeAt seconds moves the echo to changedDelayMs; talkerFrom: where the local talker
// starts, as a share of the call.
inline Call MakeCall(int rate, double seconds, int echoDelayMs, uint32_t seed = 7, double changeAt = -1,
                     int changedDelayMs = 0, double talkerFrom = 0.5)
{
    Call call;
    call.rate = rate;
    const std::vector<double> far = synthetic::SpeechLike(rate, seconds, seed, 6000.0);
    const std::vector<double> talker = synthetic::SpeechLike(rate, seconds, seed + 11, 3000.0);
    const std::vector<double> room = synthetic::RoomResponse(rate);
    synthetic::Xorshift noise{seed + 23};
    const size_t n = far.size();
    call.far.resize(n);
    call.near.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const bool changed = changeAt >= 0 && static_cast<double>(i) >= changeAt * rate;
        const size_t lag = static_cast<size_t>((changed ? changedDelayMs : echoDelayMs) * rate / 1000);
        double echo = 0;
        for (size_t k = 0; k < room.size(); ++k)
            if (i >= lag + k)
                echo += room[k] * far[i - lag - k];
        const double local = static_cast<double>(i) > talkerFrom * static_cast<double>(n) ? talker[i] : 0.0;
        call.far[i] = synthetic::ToSample(far[i]);
        call.near[i] = synthetic::ToSample(echo + local + 30.0 * noise.Next());
    }
    return call;
}

// channels: interleaved samples.
inline void WriteWav(const std::filesystem::path& path, const std::vector<int16_t>& samples, int rate, int channels = 1)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        throw std::runtime_error(path.string() + ": " + sf_strerror(nullptr));
    sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

inline std::vector<int16_t> ReadWav(const std::filesystem::path& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        throw std::runtime_error(path.string() + ": " + sf_strerror(nullptr));
    std::vector<int16_t> samples(static_cast<size_t>(info.frames * info.channels));
    sf_read_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    return samples;
}

inline std::vector<int16_t> ReadRaw(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

inline std::vector<int16_t> Interleave(const std::vector<int16_t>& a, const std::vector<int16_t>& b)
{
    std::vector<int16_t> out(2 * a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        out[2 * i] = a[i];
        out[2 * i + 1] = b[i];
    }
    return out;
}

// Runs `echocancel process` on the call at a fixed delay and returns its output.
inline std::vector<int16_t> ToolOutput(const std::string& tool, const Call& call, const std::filesystem::path& dir,
                                       int delayMs, int tag = 1)
{
    WriteWav(dir / "tool_far.wav", call.far, call.rate);
    WriteWav(dir / "tool_near.wav", call.near, call.rate);
    const std::string args = "process -q --far '" + (dir / "tool_far.wav").string() + "' --near '" +
                             (dir / "tool_near.wav").string() + "' -o '" + (dir / "tool_out.wav").string() +
                             "' --delay " + std::to_string(delayMs) + " --tag " + std::to_string(tag);
    const ToolResult run = RunTool("'" + tool + "'", args, dir);
    if (run.status != 0)
        throw std::runtime_error("failed: " + tool + " " + args + ": " + run.err);
    return ReadWav(dir / "tool_out.wav");
}

// The comfort noise draws from a generator kept per thread that starts the same way in every
// thread, so a run matches the tool's only on a thread of its own (as the tool's main thread is).
template <typename F>
auto OnFreshThread(F&& work)
{
    decltype(work()) result;
    std::thread thread([&] { result = work(); });
    thread.join();
    return result;
}

// A fresh folder below the system's temporary folder, removed with the object.
struct ScratchDir {
    std::filesystem::path path;
    explicit ScratchDir(const std::string& name)
    {
        path = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace live_test
