// The report's drawing surface: plots one above the other on a shared time axis, each an SVG
// that scales to the window (viewBox), with axes, keys and hover titles.
#pragma once
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "files/message_text.h"

constexpr double kLeft = 110;  // room for lane names and axis labels
constexpr double kPlotWidth = 960;
constexpr double kRight = 30;
constexpr double kWidth = kLeft + kPlotWidth + kRight;

std::string Html(const std::string& text);
// Seconds as a time label: "12.5 s" for short runs, "m:ss" from ten minutes, "h:mm:ss" from an hour.
std::string ClockTime(double seconds, double span, double step);
// A step for ticks that gives about `target` labels.
double NiceStep(double span, int target);

struct KeyEntry {
    std::string colour;
    std::string text;
    bool line = false;  // a line sample rather than a filled box
};

class SvgPage {
public:
    explicit SvgPage(double duration);

    double X(double seconds) const;
    double Duration() const { return duration_; }

    void Begin(const std::string& title, const std::string& id, double height);
    void End();

    void TimeAxis(double y);
    // A key on one row at y, outside the plot area, entries left to right.
    void Key(double y, const std::vector<KeyEntry>& entries);
    void Label(double x, double y, const std::string& text, const char* anchor = "end", const char* cls = "lane");
    void Rect(double x0, double y, double x1, double h, const std::string& fill, double opacity = 1.0,
              const char* cls = nullptr, const std::string& title = {});
    void Path(const std::string& d, const std::string& stroke, double width = 1.2, const char* cls = nullptr,
              const char* dash = nullptr);
    // Small marks carrying hover titles (invisible until hovered).
    void Points(const std::vector<std::pair<double, double>>& xy, const std::vector<std::string>& titles);
    void GridLine(double y);
    void Frame(double y, double h);
    std::ostringstream& Raw() { return html_; }
    std::string Text() const { return html_.str(); }

private:
    double duration_;
    std::ostringstream html_;
};

// A line through (x, y) points, with gaps where y is not finite.
std::string Polyline(const std::vector<std::pair<double, double>>& points);
