/*
 * Writes SVG sections into one string stream, which Text returns as markup. A plot calls Begin,
 * draws, and calls End; the stream is append-only, so those calls must pair up, and later shapes
 * paint over earlier ones. X maps seconds to the horizontal position shared by the plots, and
 * TimeAxis uses it with a step chosen from the run's length. Visible text and hover titles are
 * escaped through Html, while colours, class names and path data are written as given.
 */
#include "report/svg_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// Working byte by byte leaves UTF-8 intact, since the four characters replaced are ASCII and do
// not occur inside a multi-byte sequence. Ampersands already in the text are escaped too, so apply
// it once.
std::string Html(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The format follows the span, not the time itself, so the labels on one axis look alike: 3725 s
// reads "1:02:05" in a two-hour run. The step matters only under ten minutes, where 0.05 gives two
// decimals and 0.2 gives one.
std::string ClockTime(double seconds, double span, double step)
{
    if (span < 600.0)
        return Fixed(seconds, step < 0.1 ? 2 : step < 1.0 ? 1 : 0) + " s";
    const auto whole = static_cast<long>(std::lround(seconds));
    char buffer[32];
    if (span < 3600.0)
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld", whole / 60, whole % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    return buffer;
}

// Rounds span / target up to 1, 2, 5 or 10 times a power of ten: a span of 70 with target 10 gives
// 7, hence 10. The target must be positive; the tiny minimum span keeps log10 away from zero.
double NiceStep(double span, int target)
{
    const double raw = std::max(span, 1e-9) / target;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * magnitude)
            return m * magnitude;
    return 10.0 * magnitude;
}

// Steps a reader counts in, from hundredths of a second to hours (1-2-3-4-5 and the clock's 15, 20,
// 30): the shortest that gives at most 13 ticks, so that a run of any length gets 7 to 13 of them.
static double TimeStep(double span)
{
    static constexpr double kSteps[] = {0.01,  0.02,  0.03,  0.04,  0.05,  0.1,   0.2,   0.3,  0.4,  0.5,
                                        1,     2,     3,     4,     5,     10,    15,    20,   30,   60,
                                        120,   180,   240,   300,   600,   900,   1200,  1800, 3600, 7200,
                                        10800, 14400, 21600, 28800, 43200, 86400, 172800};
    // Twelve steps make thirteen ticks, counting the one at zero. A 60 s run passes over 4 s (15
    // steps) and takes 5 s (12 steps). The small addition keeps a quotient that rounds to just
    // below a whole number from being counted one short.
    for (const double step : kSteps)
        if (std::floor(span / step + 1e-9) <= 12.0)
            return step;
    return NiceStep(span, 10);
}

// The minimum length keeps the division in X from being by zero for an empty run.
SvgPage::SvgPage(double duration) : duration_(std::max(duration, 0.01)) {}

// Times outside the run are clamped to the edges of the plot area, so nothing placed with X falls
// outside 110..1070.
double SvgPage::X(double seconds) const { return kLeft + kPlotWidth * std::clamp(seconds / duration_, 0.0, 1.0); }

void SvgPage::Begin(const std::string& title, const std::string& id, double height)
{
    // Width follows the window; the viewBox keeps every coordinate as drawn.
    html_ << "<section id=\"" << id << "\"><h2>" << Html(title) << "</h2>\n<svg class=\"plot\" viewBox=\"0 0 "
          << Fixed(kWidth, 0) << " " << Fixed(height, 0) << "\" preserveAspectRatio=\"xMinYMin meet\""
          << " xmlns=\"http://www.w3.org/2000/svg\">\n";
}

void SvgPage::End() { html_ << "</svg></section>\n"; }

void SvgPage::TimeAxis(double y)
{
    html_ << "<line x1=\"" << Fixed(kLeft) << "\" y1=\"" << Fixed(y) << "\" x2=\"" << Fixed(kLeft + kPlotWidth)
          << "\" y2=\"" << Fixed(y) << "\" stroke=\"#888\"/>\n";
    const double step = TimeStep(duration_);
    // Each tick is computed from k rather than by repeated adding, so rounding errors do not build
    // up, and the tolerance keeps the tick that falls exactly on the end.
    for (int k = 0; k * step <= duration_ + 1e-9; ++k) {
        const double t = k * step;
        html_ << "<line x1=\"" << Fixed(X(t)) << "\" y1=\"" << Fixed(y) << "\" x2=\"" << Fixed(X(t)) << "\" y2=\""
              << Fixed(y + 4) << "\" stroke=\"#888\"/><text x=\"" << Fixed(X(t)) << "\" y=\"" << Fixed(y + 15)
              << "\" class=\"tick\" text-anchor=\"middle\">" << ClockTime(t, duration_, step) << "</text>\n";
    }
}

// Entries are spaced by an estimated text width, as nothing here can measure the font: 10
// characters advance x by 36 + 55 = 91. The count is in bytes, so text beyond ASCII leaves a wider
// gap.
void SvgPage::Key(double y, const std::vector<KeyEntry>& entries)
{
    double x = kLeft;
    for (const KeyEntry& e : entries) {
        if (e.line)
            html_ << "<line class=\"key\" x1=\"" << Fixed(x) << "\" y1=\"" << Fixed(y - 4) << "\" x2=\"" << Fixed(x + 18)
                  << "\" y2=\"" << Fixed(y - 4) << "\" stroke=\"" << e.colour << "\" stroke-width=\"2\"/>\n";
        else
            html_ << "<rect class=\"key\" x=\"" << Fixed(x) << "\" y=\"" << Fixed(y - 10) << "\" width=\"14\" height=\"12\" fill=\""
                  << e.colour << "\" stroke=\"#999\" stroke-width=\"0.5\"/>\n";
        html_ << "<text x=\"" << Fixed(x + 22) << "\" y=\"" << Fixed(y) << "\" class=\"tick\">" << Html(e.text) << "</text>\n";
        // About 5.5 units a character at the tick size.
        x += 36 + 5.5 * static_cast<double>(e.text.size());
    }
}

void SvgPage::Label(double x, double y, const std::string& text, const char* anchor, const char* cls)
{
    html_ << "<text x=\"" << Fixed(x) << "\" y=\"" << Fixed(y) << "\" class=\"" << cls << "\" text-anchor=\"" << anchor
          << "\">" << Html(text) << "</text>\n";
}

// x1 is the right edge but h is a height. Widths below 0.3 are raised to it, so a very short
// interval in a long run still shows.
void SvgPage::Rect(double x0, double y, double x1, double h, const std::string& fill, double opacity, const char* cls,
                   const std::string& title)
{
    html_ << "<rect";
    if (cls != nullptr)
        html_ << " class=\"" << cls << "\"";
    html_ << " x=\"" << Fixed(x0) << "\" y=\"" << Fixed(y) << "\" width=\"" << Fixed(std::max(x1 - x0, 0.3))
          << "\" height=\"" << Fixed(h) << "\" fill=\"" << fill << "\"";
    if (opacity < 1.0)
        html_ << " fill-opacity=\"" << Fixed(opacity, 2) << "\"";
    if (title.empty())
        html_ << "/>\n";
    else
        html_ << "><title>" << Html(title) << "</title></rect>\n";
}

void SvgPage::Path(const std::string& d, const std::string& stroke, double width, const char* cls, const char* dash)
{
    html_ << "<path";
    if (cls != nullptr)
        html_ << " class=\"" << cls << "\"";
    html_ << " d=\"" << d << "\" fill=\"none\" stroke=\"" << stroke << "\" stroke-width=\"" << Fixed(width) << "\"";
    if (dash != nullptr)
        html_ << " stroke-dasharray=\"" << dash << "\"";
    html_ << "/>\n";
}

// Points and titles pair up by index, and the longer list's surplus is ignored. The "hover" class
// ties the circles to the stylesheet in RenderReport, which makes them transparent until pointed
// at.
void SvgPage::Points(const std::vector<std::pair<double, double>>& xy, const std::vector<std::string>& titles)
{
    html_ << "<g class=\"hover\">";
    for (size_t i = 0; i < xy.size() && i < titles.size(); ++i) {
        if (!std::isfinite(xy[i].second))
            continue;
        html_ << "<circle cx=\"" << Fixed(xy[i].first) << "\" cy=\"" << Fixed(xy[i].second) << "\" r=\"3\"><title>"
              << Html(titles[i]) << "</title></circle>";
    }
    html_ << "</g>\n";
}

void SvgPage::GridLine(double y)
{
    html_ << "<line x1=\"" << Fixed(kLeft) << "\" y1=\"" << Fixed(y) << "\" x2=\"" << Fixed(kLeft + kPlotWidth)
          << "\" y2=\"" << Fixed(y) << "\" stroke=\"#eee\"/>\n";
}

void SvgPage::Frame(double y, double h)
{
    html_ << "<rect x=\"" << Fixed(kLeft) << "\" y=\"" << Fixed(y) << "\" width=\"" << Fixed(kPlotWidth)
          << "\" height=\"" << Fixed(h) << "\" fill=\"none\" stroke=\"#ccc\"/>\n";
}

// A point with a non-finite y lifts the pen and the next finite one starts a new subpath: y values
// 2, NaN, 4, 6 give M, M, L. Without any finite point, a lone move keeps the path data valid while
// drawing nothing.
std::string Polyline(const std::vector<std::pair<double, double>>& points)
{
    std::string d;
    bool pen = false;
    for (const auto& [x, y] : points) {
        if (!std::isfinite(y)) {
            pen = false;
            continue;
        }
        d += (pen ? "L" : "M") + Fixed(x) + " " + Fixed(y);
        pen = true;
    }
    return d.empty() ? "M0 0" : d;
}
