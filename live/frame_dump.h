// Writes what the canceller received and produced to three raw 16-bit mono files (<prefix>-far.raw,
// -near.raw, -out.raw), for checking a live run against the tool. The capture thread only hands
// frames over; a thread of its own writes them, so the files are complete up to the last frame
// even when the host is stopped abruptly.
#pragma once
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "live_adapter.h"

class FrameDump final : public FrameTap {
public:
    // Throws LiveError naming the file that cannot be created.
    FrameDump(const std::string& prefix, int rate);
    ~FrameDump() override;

    void OnFrame(std::span<const int16_t> far, std::span<const int16_t> near, std::span<const int16_t> out) override;
    uint64_t DroppedFrames() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    using File = std::unique_ptr<std::FILE, FileCloser>;
    struct Stream {
        File file;
        std::unique_ptr<SampleRing<int16_t>> ring;
    };
    void Drain();

    Stream streams_[3];
    std::atomic<uint64_t> dropped_{0};
    std::atomic<bool> stop_{false};
    std::thread writer_;
};
