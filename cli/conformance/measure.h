// Levels and attenuations of a processed call, frame by frame (10 ms) and over stretches.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace conformance {

// Mean square per 10 ms frame, in full scale 1.0.
std::vector<double> FramePowers(std::span<const float> signal, int rate);
std::vector<double> FramePowers(std::span<const int16_t> signal, int rate);

// Frames whose echo is at least this loud count toward an attenuation: quieter frames are the
// pauses of the far-end talk, where there is nothing to attenuate.
constexpr double kEchoPresentDbm0 = -60.0;

// Echo at the microphone over output, in dB, summed over the frames of [from, to) seconds that
// carry echo. Returns +infinity-free figures: an empty stretch gives NaN, a silent output 99 dB.
double Attenuation(std::span<const double> echo, std::span<const double> out, double from, double to);
// Mean level in dBm0 over [from, to) seconds; with `where` given, only the frames it marks.
double Level(std::span<const double> powers, double from, double to);
double LevelWhere(std::span<const double> powers, const std::vector<bool>& where, double from, double to);

// Per 10 ms frame, the highest reading of a level meter (mean square, exponential with time
// constant `tau` seconds, sample by sample) within the frame; full scale 1.0.
std::vector<double> MeterPeaks(std::span<const float> signal, int rate, double tau);
std::vector<double> MeterPeaks(std::span<const int16_t> signal, int rate, double tau);
// The largest of per-frame values over [from, to) seconds; 0 for an empty stretch.
double PeakOf(std::span<const double> frames, double from, double to);

struct Series {
    std::vector<double> seconds;  // the end of each window
    std::vector<double> values;   // dB; NaN where the window had nothing to measure
};
// Attenuation in consecutive windows of `window` seconds.
Series AttenuationSeries(std::span<const double> echo, std::span<const double> out, double window);
Series LevelSeries(std::span<const double> powers, double window);

// Seconds from `from` to the start of the first stretch of `window` seconds (sliding by 0.1 s)
// attenuated by `db` as a whole: the echo has come down and stays down, a lucky moment is not
// enough. NaN when none does before `until`.
double TimeToReach(std::span<const double> echo, std::span<const double> out, double from, double db,
                   double window, double until);

}  // namespace conformance
