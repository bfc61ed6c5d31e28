// Drives one canceller instance exactly as a host does (far-end frame, then near-end frame, every
// 10 ms) and reads what it did from the static library's state view after each frame.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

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

class Canceller {
public:
    // tag goes with every far-end frame (0 forbids the canceller to learn from it).
    Canceller(int rate, int delayMs, int tag = 1);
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
    int32_t FarDelay() const;

private:
    AECLIB* instance_;
    int rate_;
    int delayMs_;
    int tag_;
};

std::string LibraryVersion();
double MeanSquare(std::span<const int16_t> samples);
