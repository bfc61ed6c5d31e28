/*
 * Draws the echo delay measured in each window as a dot and, when a starting delay is known, the
 * fitted drift as a straight line over the whole call. The vertical range is taken from the dots
 * alone, before anything is drawn, and the line is held to that range. Nothing at all is written
 * to the page unless the drift was measured and has at least two points.
 */
#include <algorithm>
#include <cmath>

#include "report/report_plots.h"

// The delay each window of the call showed, and the line of the fitted drift through the first
// path: on one clock a flat row of points, on two a slope. Only for calls long enough to tell.
void DriftPlot(SvgPage& page, const Json& delay)
{
    // The keys are tested with contains before they are indexed, because indexing a const object
    // by a missing key is not allowed; the order of the tests matters.
    if (!delay.contains("drift") || !delay["drift"].contains("points") || !delay["drift"].value("measured", false))
        return;
    const Json& drift = delay["drift"];
    const Json& points = drift["points"];
    if (points.size() < 2)
        return;
    double low = 1e9, high = -1e9;
    for (const Json& p : points) {
        low = std::min(low, p[1].get<double>());
        high = std::max(high, p[1].get<double>());
    }
    // At least 1 ms of room on each side keeps the range above zero for a flat row, since Y
    // divides by it: delays all at 50 ms give 49 to 51, delays from 40 to 60 give 38 to 62.
    const double pad = std::max(1.0, 0.1 * (high - low));
    low = std::max(0.0, low - pad);
    high += pad;
    const double h = 120, top = 8, bottom = top + h;
    auto Y = [&](double ms) { return bottom - std::clamp((ms - low) / (high - low), 0.0, 1.0) * h; };
    const std::string title = "Echo delay through the call (ms): each window's delay and the fitted clock drift, " +
                              Fixed(delay["driftPpm"].get<double>(), 1) + " ppm" +
                              (drift.value("compensated", false) ? " (compensated)" : "");
    page.Begin(title, "drift", h + 70);
    page.Frame(top, h);
    for (const double ms : {low, (low + high) / 2, high}) {
        page.GridLine(Y(ms));
        page.Label(kLeft - 6, Y(ms) + 4, Fixed(ms, 1) + " ms", "end", "tick");
    }
    std::vector<std::pair<double, double>> xy;
    std::vector<std::string> titles;
    // Each point is a pair: seconds into the call, then the delay in ms.
    for (const Json& p : points) {
        xy.emplace_back(page.X(p[0].get<double>()), Y(p[1].get<double>()));
        titles.push_back(Fixed(p[0].get<double>(), 1) + " s: " + Fixed(p[1].get<double>(), 2) + " ms");
    }
    std::ostringstream& svg = page.Raw();
    for (const auto& [x, y] : xy)
        svg << "<circle cx=\"" << Fixed(x) << "\" cy=\"" << Fixed(y) << "\" r=\"1.6\" fill=\"#1f77b4\"/>\n";
    page.Points(xy, titles);
    std::vector<KeyEntry> key = {{"#1f77b4", "a window's delay (its correlation peak)", false}};
    if (drift.contains("startDelayMs")) {
        const double start = drift["startDelayMs"].get<double>(), ppm = delay["driftPpm"].get<double>();
        const double end = page.Duration();
        // One ppm is a microsecond per second, hence the factor 1e-3 to get ms: 20 ppm over 600 s
        // adds 12 ms to the starting delay.
        page.Path(Polyline({{page.X(0.0), Y(start)}, {page.X(end), Y(start + ppm * 1e-3 * end)}}), "#d62728", 1.5,
                  "drift");
        key.push_back({"#d62728", "fitted drift through the first path", true});
    }
    page.TimeAxis(bottom + 4);
    page.Key(bottom + 40, key);
    page.End();
}
