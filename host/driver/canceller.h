// Drives one canceller instance exactly as a host does (far-end frame, then near-end frame, every
// 10 ms) and reads what it did from the static library's state view after each frame.
#pragma once
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

class AECLIB;

struct FrameObservation {
    double farPower = 0;   // mean square per sample of the far-end frame handed over now
    double nearPower = 0;
    double outPower = 0;
    // Over the frame's last block only (the state keeps no more of it): the microphone, and the
    // linear filter's output before suppression and comfort noise.
    double blockNearPower = 0;
    double linearPower = 0;
    bool passThrough = false;  // a start-up frame, returned unchanged
    int32_t farDelay = 0;      // the core's fine delay, samples
    int16_t queueCount = 0;    // far-end frames waiting, after this frame
    int reportedDelayMs = 0;   // the delay handed to the canceller with this frame
    float filterEnergy = 0;
    std::array<int, 4> talkStates{};  // sub-blocks of the frame's last block in states 1..4
    int suppressed = 0;               // of those, sub-blocks flagged for suppression
    int subBlocks = 0;
    bool peakDoubleTalk = false;
    bool adaptEnabled = false;
};

class CancellerGroup;
class CancellerSeat;

class Canceller {
public:
    // tag goes with every far-end frame (0 forbids the canceller to learn from it). With a seat in a
    // group, its frames are processed with the group's until it is finished or destroyed.
    Canceller(int rate, int delayMs, int tag = 1, CancellerSeat* seat = nullptr);
    ~Canceller();
    Canceller(const Canceller&) = delete;
    Canceller& operator=(const Canceller&) = delete;

    // One 10 ms frame of each stream; out may alias near.
    FrameObservation Process(std::span<const int16_t> far, std::span<const int16_t> near, std::span<int16_t> out);

    int Rate() const { return rate_; }
    int FrameLength() const { return rate_ / 100; }
    int DelayMs() const { return delayMs_; }
    // The delay reported with the next frames (a tracked delay that moved).
    void SetDelay(int delayMs) { delayMs_ = delayMs; }
    std::span<const float> Taps() const;
    // No more frames: leaves the group, so that the others no longer wait for this one.
    void Finished();
    int32_t FarDelay() const;

private:
    friend class CancellerGroup;
    // Process in two halves, around the near-end frame: what is seen before it and the far-end frame
    // handed over; then what the instance did. result is ProcessNearEnd's.
    FrameObservation Before(std::span<const int16_t> far, std::span<const int16_t> near, std::span<int16_t> out);
    void After(int32_t result, std::span<const int16_t> out, FrameObservation& obs) const;

    AECLIB* instance_;
    int rate_;
    int delayMs_;
    int tag_;
    CancellerSeat* seat_;
};

// Cancellers of several runs, each on a thread of its own (the rows of a batch worker), whose frames
// are processed together in one call of the library (AECProcessNearEndGroup), so that their chains
// are in flight together on one core. The group has a seat per run, taken from the start: a frame
// waits until every seated run has handed over its frame (a run still reading and estimating
// delays the others' first frames, so that their cancelling runs side by side), and the last to
// arrive processes them all. A run that ends or fails leaves its seat, and the others go on without
// it. In a group each instance draws its comfort noise from a generator of its own, started as a
// fresh thread's: its samples are those `process` writes for the call in a process of its own.
class CancellerGroup {
public:
    explicit CancellerGroup(int seats) : members_(seats) {}
    CancellerGroup(const CancellerGroup&) = delete;
    CancellerGroup& operator=(const CancellerGroup&) = delete;

private:
    friend class Canceller;
    friend class CancellerSeat;
    FrameObservation Process(Canceller& c, std::span<const int16_t> far, std::span<const int16_t> near,
                             std::span<int16_t> out);
    void Leave();

    struct Request {
        Canceller* canceller;
        std::span<const int16_t> near;
        std::span<int16_t> out;
        int32_t* result;  // ProcessNearEnd's result for the member, written by whoever runs the round
    };
    void RunPending();  // with the lock held: every frame handed over, in one call

    std::mutex mutex_;
    std::condition_variable done_;
    int members_ = 0;
    uint64_t round_ = 0;
    std::vector<Request> pending_;
    // The group call's arrays, kept so that a round allocates nothing once they have grown.
    std::vector<AECLIB*> instances_;
    std::vector<const int16_t*> nears_;
    std::vector<int16_t*> outs_;
    std::vector<int16_t> lengths_, delays_;
    std::vector<int32_t> last_;
};

// One run's seat in a group, held by the run's thread for the run's whole life; leaving it (at the
// latest when it is destroyed, the run having failed before its first frame) frees the others.
class CancellerSeat {
public:
    explicit CancellerSeat(CancellerGroup& group) : group_(group) {}
    ~CancellerSeat() { Leave(); }
    CancellerSeat(const CancellerSeat&) = delete;
    CancellerSeat& operator=(const CancellerSeat&) = delete;
    void Leave();

private:
    friend class Canceller;
    CancellerGroup& group_;
    bool seated_ = true;
};

std::string LibraryVersion();
double MeanSquare(std::span<const int16_t> samples);
