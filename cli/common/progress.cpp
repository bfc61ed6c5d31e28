/*
 * Draws a one-line progress display on standard error, rewriting it in place with a carriage
 * return. Update may be called as often as the caller likes, since it limits the redraws itself,
 * and Finish wipes the line.
 */
#include "common/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {
constexpr double kShowAfterSeconds = 2.0;
constexpr double kRedrawSeconds = 0.1;
}  // namespace

// Without a terminal on standard error nothing is drawn, which keeps control characters out of
// redirected logs.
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
    // lastDraw_ starts equal to start_, so the two-second wait decides the first drawing and the
    // redraw interval the later ones.
    if (elapsed < kShowAfterSeconds || std::chrono::duration<double>(now - lastDraw_).count() < kRedrawSeconds)
        return;
    lastDraw_ = now;
    const double speed = elapsed > 0 ? audioSeconds / elapsed : 0.0;
    char line[160];
    if (total_ && *total_ > 0) {
        // With 45 of 60 s done after 9 s, the fraction is 0.75, the bar has 22 marks and 8 dots,
        // and the speed reads 5x. The clamp keeps the dot count from going negative when the audio
        // outruns the announced total.
        const double fraction = std::clamp(audioSeconds / *total_, 0.0, 1.0);
        constexpr int width = 30;
        const int filled = static_cast<int>(fraction * width);
        const std::string bar = std::string(filled, '#') + std::string(width - filled, '.');
        std::snprintf(line, sizeof line, "\r[%s] %3.0f%%  %.1f / %.1f s  %.0fx real time ", bar.c_str(),
                      fraction * 100.0, audioSeconds, *total_, speed);
    } else {
        std::snprintf(line, sizeof line, "\r%.1f s  %.0fx real time ", audioSeconds, speed);
    }
    std::fputs(line, stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::Finish()
{
    // Clearing drawn_ makes a second call harmless, such as the destructor's after an explicit
    // Finish.
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}
