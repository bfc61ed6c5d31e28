// Generated calls recorded on two devices: the microphone's clock runs fast or slow against the
// far end's by a known drift, so that the echo's delay creeps through the call. Each call has a
// twin recorded on one clock (the same far end, room, talker and noise), the figure the drifting
// call is measured against. Two halves: the tuning calls the drift threshold was chosen on and
// held-out calls nothing was chosen on. Deterministic: the same samples on every machine.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct DriftingCall {
    std::string name;
    bool tuning = false;       // in the half the threshold was chosen on
    int inputRate = 16000;     // both recordings'
    double ppm = 0;            // true drift; positive: the echo arrives later and later
    double delayMs = 0;        // the echo's delay at the call's start
    double laterDelayMs = 0;   // the path's delay from the call's middle on, when it moves
    double seconds = 0;
    std::vector<int16_t> far, near;     // at the input rate
    std::vector<int16_t> sameClockNear; // the twin's microphone: no drift
    std::vector<uint8_t> farOnly;       // per 10 ms frame: echo present, local talker silent
};

std::vector<DriftingCall> MakeDriftingCalls(bool tuning);
