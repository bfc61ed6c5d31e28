/*
 * Draws three stacked lanes of vertical strokes, each stroke spanning the lowest to highest sample
 * of its stretch of time. The envelope columns come from the report's JSON, are folded to at most
 * kMaxDrawnColumns strokes and are placed with the page's shared time scale.
 */
#include <algorithm>

#include "report/report_plots.h"
#include "report/run_reading.h"

void WaveformPlot(SvgPage& page, const Json& report)
{
    const double lane = 80, gap = 12;
    page.Begin("Waveforms: far end, near end (microphone), output (full scale ±1)", "waveforms", 3 * (lane + gap) + 30);
    // A frame lasts 10 ms, so 10 frames per column make 0.1 s.
    const double secondsPerColumn = NumberOr(report, "framesPerColumn", 1) * 0.01;
    const char* names[3] = {"far", "near", "out"};
    const char* titles[3] = {"far end", "near end", "output"};
    const char* colours[3] = {"#1f77b4", "#ff7f0e", "#2ca02c"};
    for (int s = 0; s < 3; ++s) {
        const std::vector<double> lo = Numbers(Member(report, (std::string(names[s]) + "Min").c_str()));
        const std::vector<double> hi = Numbers(Member(report, (std::string(names[s]) + "Max").c_str()));
        const double top = s * (lane + gap) + 6, mid = top + lane / 2;
        page.Frame(top, lane);
        page.Label(kLeft - 8, mid + 4, titles[s]);
        // Columns folded onto at most one per pixel, keeping the extremes.
        const size_t n = std::min(lo.size(), hi.size());
        // Rounded up: 2500 columns fold by 3 into 834 strokes. At least 1, because n / per below
        // would otherwise divide by zero for an empty lane.
        const size_t per = std::max<size_t>(1, (n + kMaxDrawnColumns - 1) / kMaxDrawnColumns);
        std::string d;
        for (size_t i = 0; i < n; i += per) {
            // Starting from 0 makes each stroke touch the centre line. NaN gaps are skipped
            // because the running value is the first argument of min and max.
            double mn = 0, mx = 0;
            for (size_t j = i; j < std::min(n, i + per); ++j) {
                mn = std::min(mn, lo[j]);
                mx = std::max(mx, hi[j]);
            }
            const double x = page.X((i + 0.5 * per) * secondsPerColumn);
            // SVG's y grows downwards, so the maximum gives the upper end: 16384 lies 20 units
            // above mid.
            const double y0 = mid - mx / 32768.0 * (lane / 2), y1 = mid - mn / 32768.0 * (lane / 2);
            d += "M" + Fixed(x) + " " + Fixed(y0) + "V" + Fixed(std::max(y1, y0 + 0.5));
        }
        page.Path(d.empty() ? "M0 0" : d, colours[s],
                  std::max(1.0, kPlotWidth / static_cast<double>(std::max<size_t>(1, n / per)) * 0.9), "envelope");
    }
    page.TimeAxis(3 * (lane + gap) + 4);
    page.End();
}
