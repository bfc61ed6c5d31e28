// Writes what the canceller received and produced to three raw 16-bit mono files per call,
// <prefix>-<n>-far.raw, -near.raw and -out.raw, for checking a live run against the tool; n is the
// first number from 1 whose three names are all free. Every file is created new, never over an
// existing file or through a link, holds at most a bounded stretch of its call, and a new call
// starts a new set. The capture thread only hands frames over; a thread of its own writes them, so
// the files are complete up to the last frame even when the host is stopped abruptly, and reports
// through the host's log where each call goes, where a bound cut it, a write that failed (the
// call's files then stop there) and frames dropped because the writer fell behind.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "live_adapter.h"

class FrameDump final : public FrameTap {
public:
    enum class Level { Info, Warning, Error };
    using Report = std::function<void(Level, const std::string&)>;

    // Opens the first call's files at once. Throws LiveError naming the file that cannot be created.
    FrameDump(const std::string& prefix, int maxSeconds, Report report);
    ~FrameDump() override;
    FrameDump(const FrameDump&) = delete;
    FrameDump& operator=(const FrameDump&) = delete;

    // Capture thread.
    void OnFrame(std::span<const int16_t> far, std::span<const int16_t> near, std::span<const int16_t> out) override;
    // Capture thread: the next frame starts a new set of files.
    void NewCall() { newCallDue_ = true; }
    // Any thread: frames the writer could not take in time.
    uint64_t DroppedFrames() const { return dropped_.load(std::memory_order_relaxed); }
    // The files of the first call (for the host's start-up log line).
    const std::string& FirstCall() const { return firstCall_; }

private:
    struct Record {
        int16_t samples[3][160];
        uint16_t length;
        bool newCall;
    };
    struct CallFiles {
        std::string prefix;  // <prefix>-<n>
        int fds[3] = {-1, -1, -1};
        uint64_t frames = 0;
        bool open = false;
    };

    bool OpenNextCall(CallFiles& call, std::string* failure);
    void CloseCall(CallFiles& call);
    bool WriteRecord(CallFiles& call, const Record& record);
    void Run();
    void ReportDrops(bool final);

    std::string prefix_;
    uint64_t maxFrames_;
    Report report_;
    std::string firstCall_;
    int nextNumber_ = 1;
    CallFiles first_;

    SampleRing<Record> ring_;
    // Capture side.
    uint64_t framesThisCall_ = 0;
    bool newCallDue_ = false;

    std::atomic<uint64_t> dropped_{0};
    uint64_t droppedReported_ = 0;  // the writer's
    std::atomic<bool> stop_{false};
    std::thread writer_;
};
