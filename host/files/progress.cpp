/*
 * Draws a progress line on stderr that overwrites itself in place. Update measures the time since
 * construction, has ProgressLine format the text and remembers that something was drawn; Finish,
 * also run by the destructor, erases it.
 */
#include "files/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {
constexpr double kShowAfterSeconds = 2.0;
constexpr double kRedrawSeconds = 0.1;
}  // namespace

std::string Clock(double seconds)
{
    // Negative, infinite and NaN durations count as zero, since casting the latter two to an
    // integer is undefined. 3725.9 becomes 3725 and reads 1:02:05.
    const long long whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(seconds) : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

std::string ProgressLine(double audioSeconds, std::optional<double> totalSeconds, double elapsedSeconds)
{
    const double speed = elapsedSeconds > 0 ? audioSeconds / elapsedSeconds : 0.0;
    char line[200];
    if (!totalSeconds || *totalSeconds <= 0) {
        std::snprintf(line, sizeof line, "%s  %.0fx real time", Clock(audioSeconds).c_str(), speed);
        return line;
    }
    // Audio beyond the announced total stays at 100%; without the clamp, width - filled could go
    // negative and ask for a huge string.
    const double fraction = std::clamp(audioSeconds / *totalSeconds, 0.0, 1.0);
    constexpr int width = 30;
    const int filled = static_cast<int>(fraction * width);
    const std::string bar = std::string(filled, '#') + std::string(width - filled, '.');
    // Time left at the speed so far, rounded up: it shows 0:00:00 only when nothing is left.
    const std::string left =
        speed > 0 ? Clock(std::ceil(std::max(0.0, *totalSeconds - audioSeconds) / speed)) : std::string("-:--:--");
    std::snprintf(line, sizeof line, "[%s] %3.0f%%  %s / %s  %.0fx real time  ETA %s", bar.c_str(), fraction * 100.0,
                  Clock(audioSeconds).c_str(), Clock(*totalSeconds).c_str(), speed, left.c_str());
    return line;
}

Progress::Progress(bool enabled, std::optional<double> totalSeconds)
    : enabled_(enabled && ::isatty(STDERR_FILENO) == 1), total_(totalSeconds),
      start_(std::chrono::steady_clock::now()), lastDraw_(start_)
{
}

Progress::~Progress() { Finish(); }

double Progress::ElapsedSeconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::Update(double audioSeconds)
{
    if (!enabled_)
        return;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Callers may update as often as they like: lastDraw_ moves only when a line is really drawn,
    // so skipped calls do not postpone the next one.
    if (elapsed < kShowAfterSeconds || std::chrono::duration<double>(now - lastDraw_).count() < kRedrawSeconds)
        return;
    lastDraw_ = now;
    std::fprintf(stderr, "\r%s ", ProgressLine(audioSeconds, total_, elapsed).c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::Finish()
{
    if (drawn_) {
        // Returns to the line's start and erases to its end, leaving the terminal free for other
        // messages. Clearing drawn_ makes a second call, such as the destructor's, do nothing.
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}
