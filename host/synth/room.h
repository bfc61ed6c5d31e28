// A loudspeaker-to-microphone path: bulk delay, then a direct sound and a decaying pattern of
// reflections, as an impulse response at the processing rate.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

struct Room {
    int rate = 16000;
    int bulkDelaySamples = 0;
    std::vector<double> response;  // response[0] arrives after the bulk delay
};

// gain: level of the direct sound (the echo return loss follows from it and the reflections).
Room MakeRoom(int rate, double bulkDelayMs, double gain, uint64_t seed);

// The echo of `far` in the microphone, as long as `far`.
std::vector<float> Echo(const Room& room, std::span<const float> far);
