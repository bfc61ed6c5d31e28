/*
 * Records calls to disk as three raw sample streams while keeping the file writes off the thread
 * that delivers the frames. OnFrame copies each frame into a fixed ring, or counts it as dropped
 * when there is no room; Run, on its own thread, empties the ring and writes the files. A new call
 * travels through the ring as a flag on its first record, so the files are switched exactly
 * between the two calls' frames. A call's files are closed at its bound, at a write error, at the
 * next call or when the object is destroyed.
 */
#include "frame_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Five seconds of frames between the capture thread and the writer (half a megabyte): a slow disk
// or a loaded machine holds the writer back a while before frames are lost.
constexpr size_t kRingFrames = 500;
constexpr int kMaxCallNumber = 9999;
const char* const kStreams[3] = {"-far.raw", "-near.raw", "-out.raw"};

// Repeats until everything is written, as write may take only part or be interrupted by a signal.
// On failure errno holds the reason, EIO when write returned 0, because WriteRecord puts it in its
// message.
bool WriteAll(int fd, const void* data, size_t bytes)
{
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

// A frame is a hundredth of a second, and tenths are cut, not rounded: 1239 frames give 12.3 s.
std::string Seconds(uint64_t frames)
{
    return std::to_string(frames / 100) + "." + std::to_string(frames % 100 / 10) + " s";
}

}  // namespace

FrameDump::FrameDump(const std::string& prefix, int maxSeconds, Report report)
    : prefix_(prefix), maxFrames_(static_cast<uint64_t>(maxSeconds) * 100), report_(std::move(report)),
      ring_(kRingFrames)
{
    std::string failure;
    // The first files are opened on the caller's thread, so a failure can be thrown before the
    // writer exists. firstCall_ is filled before that thread starts, because Run moves first_
    // away.
    if (!OpenNextCall(first_, &failure))
        throw LiveError(failure);
    firstCall_ = first_.prefix;
    writer_ = std::thread([this] { Run(); });
}

FrameDump::~FrameDump()
{
    stop_.store(true, std::memory_order_release);
    writer_.join();
}

// Each name is created new: O_EXCL refuses an existing file and a link of that name alike.
bool FrameDump::OpenNextCall(CallFiles& call, std::string* failure)
{
    for (; nextNumber_ <= kMaxCallNumber; ++nextNumber_) {
        call.prefix = prefix_ + "-" + std::to_string(nextNumber_);
        bool taken = false;
        for (int k = 0; k < 3 && !taken; ++k) {
            const std::string path = call.prefix + kStreams[k];
            call.fds[k] = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (call.fds[k] >= 0)
                continue;
            // Saved first, since close and unlink may change errno. A number with one of its names
            // in use is given up whole: if -near.raw exists, the -far.raw just created is removed
            // again and the next number is tried.
            const int error = errno;
            for (int j = 0; j < k; ++j) {
                ::close(call.fds[j]);
                ::unlink((call.prefix + kStreams[j]).c_str());
                call.fds[j] = -1;
            }
            if (error != EEXIST) {
                *failure = path + ": cannot create the dump file: " + std::strerror(error);
                return false;
            }
            taken = true;
        }
        if (!taken) {
            ++nextNumber_;
            call.frames = 0;
            call.open = true;
            return true;
        }
    }
    *failure = prefix_ + "-" + std::to_string(kMaxCallNumber) + kStreams[0] + ": every dump number up to " +
        std::to_string(kMaxCallNumber) + " is taken";
    return false;
}

// Does nothing for a call already closed, so Run may still call it after WriteRecord has ended the
// call at its bound or on an error.
void FrameDump::CloseCall(CallFiles& call)
{
    if (!call.open)
        return;
    for (int& fd : call.fds) {
        ::close(fd);
        fd = -1;
    }
    call.open = false;
    report_(Level::Info, "dump " + call.prefix + "-{far,near,out}.raw: " + Seconds(call.frames) + " of the call");
}

bool FrameDump::WriteRecord(CallFiles& call, const Record& record)
{
    for (int k = 0; k < 3; ++k) {
        if (!WriteAll(call.fds[k], record.samples[k], record.length * sizeof(int16_t))) {
            const int error = errno;
            report_(Level::Error,
                    call.prefix + kStreams[k] + ": write failed after " + Seconds(call.frames) +
                        " of the call: " + std::strerror(error) + "; the rest of this call is not dumped");
            CloseCall(call);
            return false;
        }
    }
    call.frames += 1;
    if (call.frames == maxFrames_) {
        report_(Level::Warning,
                "dump " + call.prefix + ": stopped at its bound of " + Seconds(maxFrames_) +
                    " (dump.seconds); the call goes on");
        CloseCall(call);
    }
    return true;
}

void FrameDump::ReportDrops(bool final)
{
    const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped == droppedReported_)
        return;
    droppedReported_ = dropped;
    report_(Level::Warning,
            "dump " + prefix_ + ": " + std::to_string(dropped) + " frames dropped " + (final ? "in all" : "so far") +
                ", the writer fell behind; the files have gaps");
}

void FrameDump::Run()
{
    CallFiles call = std::move(first_);
    Record batch[16];
    auto lastReport = std::chrono::steady_clock::now();
    for (;;) {
        // stop_ is read before the ring is emptied, so frames queued before the destructor set it
        // are still written in this last pass. Read afterwards, it could end the loop with frames
        // left behind.
        const bool stopping = stop_.load(std::memory_order_acquire);
        for (size_t n; (n = ring_.Read(batch)) > 0;) {
            for (size_t i = 0; i < n; ++i) {
                if (batch[i].newCall) {
                    CloseCall(call);
                    std::string failure;
                    // If this fails, call.open is still false from CloseCall, and records are
                    // skipped until the next flagged one.
                    if (!OpenNextCall(call, &failure))
                        report_(Level::Error, failure + "; this call is not dumped");
                    else
                        report_(Level::Info, "dumping the new call to " + call.prefix + "-{far,near,out}.raw");
                }
                if (call.open)
                    WriteRecord(call, batch[i]);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (stopping || now - lastReport >= std::chrono::seconds(1)) {
            ReportDrops(stopping);
            lastReport = now;
        }
        if (stopping)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    CloseCall(call);
}

void FrameDump::OnFrame(std::span<const int16_t> far, std::span<const int16_t> near, std::span<const int16_t> out)
{
    const bool newCall = newCallDue_;
    if (newCall) {
        newCallDue_ = false;
        framesThisCall_ = 0;
    }
    // Past the bound nothing more of this call is kept, unless a new call's mark must go through.
    if (framesThisCall_ >= maxFrames_ && !newCall)
        return;
    if (ring_.Capacity() - ring_.Size() < 1) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        newCallDue_ = newCall;  // the mark goes with the next frame that fits
        return;
    }
    Record record;
    // far sets the length for all three streams, so near and out must hold at least as many
    // samples, up to 160.
    record.length = static_cast<uint16_t>(std::min<size_t>(far.size(), 160));
    std::copy_n(far.begin(), record.length, record.samples[0]);
    std::copy_n(near.begin(), record.length, record.samples[1]);
    std::copy_n(out.begin(), record.length, record.samples[2]);
    record.newCall = newCall;
    ring_.Write(std::span<const Record>(&record, 1));
    // Dropped frames are not counted, so while writes succeed the bound falls on the same frame
    // here as in WriteRecord's count.
    framesThisCall_ += 1;
}
