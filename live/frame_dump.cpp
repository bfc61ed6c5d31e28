/*
 * Copies each frame triple into three rings on the calling thread and lets a writer thread empty
 * them into files about every 20 ms. OnFrame does no file work, and a triple that does not fit is
 * dropped whole and counted.
 */
#include "frame_dump.h"

#include <cerrno>
#include <chrono>
#include <cstring>

FrameDump::FrameDump(const std::string& prefix, int rate)
{
    const char* names[3] = {"-far.raw", "-near.raw", "-out.raw"};
    for (int k = 0; k < 3; ++k) {
        const std::string path = prefix + names[k];
        streams_[k].file.reset(std::fopen(path.c_str(), "wb"));
        if (!streams_[k].file)
            throw LiveError(path + ": cannot create the dump file: " + std::strerror(errno));
        // Two seconds of slack for the writer.
        streams_[k].ring = std::make_unique<SampleRing<int16_t>>(static_cast<size_t>(rate) * 2);
    }
    // Started only after all three files and rings exist: the thread uses them at once, and a
    // throw above must not leave it running.
    writer_ = std::thread([this] {
        while (!stop_.load(std::memory_order_acquire)) {
            Drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // One more pass picks up frames queued between the last drain and the stop.
        Drain();
    });
}

FrameDump::~FrameDump()
{
    stop_.store(true, std::memory_order_release);
    writer_.join();
}

void FrameDump::OnFrame(std::span<const int16_t> far, std::span<const int16_t> near, std::span<const int16_t> out)
{
    // A frame goes to all three files or to none, so they stay aligned.
    for (const Stream& stream : streams_)
        if (stream.ring->Capacity() - stream.ring->Size() < far.size()) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    streams_[0].ring->Write(far);
    streams_[1].ring->Write(near);
    streams_[2].ring->Write(out);
}

void FrameDump::Drain()
{
    int16_t buffer[1024];
    for (Stream& stream : streams_) {
        for (;;) {
            const size_t n = stream.ring->Read(buffer);
            if (n == 0)
                break;
            std::fwrite(buffer, sizeof buffer[0], n, stream.file.get());
        }
        // Moves the data out of the stdio buffer on each pass, so a killed process loses little.
        std::fflush(stream.file.get());
    }
}
