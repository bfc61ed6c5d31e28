// A small generated set of calls whose echo is known: speech-like, music and noise far ends,
// rooms from dead to reverberant with bulk delays of 10..1000 ms, band-limited and companded
// far ends, input rates 8000..48000 Hz converted to the processing rate as the tool does,
// background noise at several levels, noise common to both recordings, double talk and a path
// that moves. Deterministic: the same samples on every machine.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct GroundTruthCall {
    std::string name;
    int inputRate = 16000;
    int rate = 16000;          // processing rate
    double delayMs = 0;        // the path that covers most of the call
    bool periodic = false;     // a far end that repeats itself: its delay cannot be told
    double firstDelayMs = 0;             // with a path change: the path before it ...
    std::optional<double> laterDelayMs;  // ... the path after it ...
    double changeSeconds = 0;            // ... and when it happens
    bool heldOut = false;  // in the half no constant is chosen on
    bool hasEcho = true;
    std::optional<double> givenDelayMs;  // a delay given by hand (wrong, on purpose)
    // The path at a time of the call.
    double DelayAt(double seconds) const
    {
        return laterDelayMs && seconds >= changeSeconds ? *laterDelayMs : (laterDelayMs ? firstDelayMs : delayMs);
    }
    std::vector<int16_t> far, near;      // at the processing rate
    std::vector<float> echo, talker;     // the parts of near, at the processing rate
};

// Every call of the set; `names` keeps only those named (all when empty).
std::vector<GroundTruthCall> MakeGroundTruthCalls(const std::vector<std::string>& names = {});
