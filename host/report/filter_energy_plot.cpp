/*
 * Plots the filter energy of each interval on a linear scale that starts at zero and fits itself
 * to the largest value.
 */
#include <algorithm>

#include "report/report_plots.h"

void FilterEnergyPlot(SvgPage& page, const std::vector<StatsBin>& drawn)
{
    const double h = 110, top = 8, bottom = top + h;
    double most = 0;
    for (const StatsBin& b : drawn)
        most = std::max(most, static_cast<double>(b.filterEnergy));
    // A tenth of headroom, or a scale of 1 when no energy is above zero, which avoids dividing by
    // zero.
    most = most > 0 ? most * 1.1 : 1.0;
    page.Begin("Filter energy: the sum of the squared taps, the power gain of the learned echo path (1 = 0 dB)",
               "energy", h + 50);
    page.Frame(top, h);
    // The largest value is drawn 100 of the 110 units up, at y 18, level with this label.
    page.Label(kLeft - 6, top + 10, Fixed(most / 1.1, 3), "end", "tick");
    page.Label(kLeft - 6, bottom, "0", "end", "tick");
    std::vector<std::pair<double, double>> points;
    std::vector<std::string> titles;
    for (const StatsBin& b : drawn) {
        // Placed at the interval's end, not its middle.
        points.emplace_back(page.X(b.startSeconds + b.frames * 0.01), bottom - b.filterEnergy / most * h);
        titles.push_back(Fixed(b.startSeconds + b.frames * 0.01, 1) + " s: " + Fixed(b.filterEnergy, 4));
    }
    page.Path(Polyline(points), "#8c564b", 1.5, "energy");
    page.Points(points, titles);
    page.TimeAxis(bottom + 4);
    page.End();
}
