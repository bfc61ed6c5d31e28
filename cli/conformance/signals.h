// The generated signals of the tests: a speech-like far end and near talker at stated levels,
// tones, background noise of a known level and colour, echo through a synthetic room.
#pragma once
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace conformance {

// Levels are in dBm0 with the full-scale sine at +3.14 dBm0, as for an A-law digital path: a
// 0 dBm0 sine has an RMS of 16,141 in 16-bit samples.
constexpr double kFullScaleSineDbm0 = 3.14;
double Dbm0ToRms(double dbm0);     // in full scale 1.0
double RmsToDbm0(double rms);      // of full scale 1.0; -200 for silence
double PowerToDbm0(double meanSquare);

using Windows = std::vector<std::pair<double, double>>;  // [start, end) seconds

// Speech-like talk during the windows, scaled so that its active speech level (RMS over the
// 10 ms frames within 14 dB of its loudest) is `dbm0`.
std::vector<float> Talk(int rate, double seconds, const Windows& windows, double dbm0, uint64_t seed, bool high);
// Sum of sines at the given frequencies, each at `dbm0`, between start and end seconds.
std::vector<float> Tones(int rate, double seconds, std::span<const double> hz, double dbm0, double start, double end);
// Gaussian noise through a one-pole low-pass (colour 0: white; 0.9: falling about 25 dB to the
// top of the band), at `dbm0`.
std::vector<float> Noise(int rate, double seconds, double dbm0, double colour, uint64_t seed);

// The echo of `far` through a room with a direct-path gain `gain` (about the echo return loss),
// bulk delay `delayMs`; seed picks the reflections.
std::vector<float> RoomEcho(int rate, std::span<const float> far, double delayMs, double gain, uint64_t seed);

// Copies of a signal with the part outside [start, end) seconds silenced.
std::vector<float> Gate(std::span<const float> signal, int rate, double start, double end);
std::vector<float> Add(std::span<const float> a, std::span<const float> b);

}  // namespace conformance
