// Progress bar on stderr, shown only on a terminal and only once a run has taken a couple of
// seconds; it reports the speed as a multiple of real time.
#pragma once
#include <chrono>
#include <optional>
#include <string>

// A duration as h:mm:ss, rounded down to the second.
std::string Clock(double seconds);
// What the bar shows: with the total known, the bar, the share done, the audio done and in all,
// the speed and the time left at that speed (ETA); without it, the audio done and the speed.
std::string ProgressLine(double audioSeconds, std::optional<double> totalSeconds, double elapsedSeconds);

class Progress {
public:
    // totalSeconds: audio length when known.
    Progress(bool enabled, std::optional<double> totalSeconds);
    ~Progress();
    void Update(double audioSeconds);
    void Finish();
    double ElapsedSeconds() const;

private:
    bool enabled_;
    std::optional<double> total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
    bool drawn_ = false;
};
