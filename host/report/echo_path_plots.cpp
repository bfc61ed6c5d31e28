/*
 * Draws the learned echo path twice: the taps at the end of the run as signed lines, and the tap
 * magnitudes through the run as a heat map. Both share the time span of the final taps, worked out
 * once from their number and the rate. Long inputs are folded before drawing, keeping the extremes
 * rather than averages, so that a single strong tap stays visible while the page stays small. The
 * heat map closes with a colour scale built from the same colour function as its cells.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "report/report_plots.h"
#include "report/run_reading.h"

namespace {

// Columns are folded by a factor rounded up, so 240 is a firm limit: 500 snapshots fold by 3 into
// 167.
constexpr int kMaxHeatColumns = 240;
// A target, not a limit: the folding factor is rounded down, so 200 rows fold by 3 into 67 and 127
// rows are all drawn.
constexpr int kHeatDrawnRows = 64;

// White through blue to near black as the magnitude rises.
std::string HeatColour(double v)
{
    // NaN has to go first, because clamp lets it through and converting it to int is undefined. 0
    // gives #ffffff, 0.5 gives #3f92c5 and 1 gives #00268c.
    v = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
    const int r = static_cast<int>(255 * (1 - v) * (1 - v));
    const int g = static_cast<int>(255 * (1 - v * 0.85));
    const int b = static_cast<int>(255 * (1 - v * 0.45));
    // Exactly a hash, six digits and the terminator; it fits because each channel stays within 0
    // to 255.
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", r, g, b);
    return buffer;
}

void FinalTaps(SvgPage& page, const std::vector<double>& taps, double bulkMs, double spanMs)
{
    const double h = 150, top = 8, bottom = top + h, mid = top + h / 2;
    page.Begin("Learned echo path: the " + std::to_string(taps.size()) + " taps at the end, after a bulk delay of " +
                   Fixed(bulkMs) + " ms (tap gain)",
               "taps", h + 50);
    page.Frame(top, h);
    // Above zero from the start, so that a missing or all-zero filter does not divide by zero
    // below.
    double peak = 1e-9;
    for (const double t : taps)
        peak = std::max(peak, std::abs(t));
    // One line per tap, or, for more taps than the plot has pixels, one per pixel from the most
    // negative to the most positive of its taps.
    std::string d;
    const size_t n = taps.size();
    // Rounded up, so the lines never outnumber kMaxDrawnColumns: one tap more than that already
    // puts two in a group.
    const size_t per = std::max<size_t>(1, (n + kMaxDrawnColumns - 1) / kMaxDrawnColumns);
    for (size_t k = 0; k < n; k += per) {
        const double x =
            kLeft + kPlotWidth * (static_cast<double>(k) + 0.5 * static_cast<double>(per)) / static_cast<double>(n);
        if (per == 1) {
            // SVG's y grows downwards, so a positive tap is subtracted to point up. The largest
            // tap ends 4 units short of the frame: 83 - 71 = 12.
            d += "M" + Fixed(x) + " " + Fixed(mid) + "V" + Fixed(mid - taps[k] / peak * (h / 2 - 4));
            continue;
        }
        // Starting both at zero makes the line reach the zero axis even when all taps of the group
        // have one sign.
        double lo = 0, hi = 0;
        for (size_t j = k; j < std::min(n, k + per); ++j) {
            lo = std::min(lo, taps[j]);
            hi = std::max(hi, taps[j]);
        }
        d += "M" + Fixed(x) + " " + Fixed(mid - hi / peak * (h / 2 - 4)) + "V" + Fixed(mid - lo / peak * (h / 2 - 4));
    }
    page.Path(d.empty() ? "M0 0" : d, "#444", 1.2, "taps");
    page.Label(kLeft - 6, top + 10, "+" + Fixed(peak, 3), "end", "tick");
    page.Label(kLeft - 6, bottom, "-" + Fixed(peak, 3), "end", "tick");
    // These labels include the bulk delay and so give the delay of the whole path; the heat map's
    // labels count from the end of the bulk delay. The small tolerance keeps the last tick when
    // the repeated addition rounds up.
    const double step = NiceStep(spanMs, 8);
    for (double ms = 0; ms <= spanMs + 1e-9; ms += step)
        page.Label(kLeft + kPlotWidth * ms / spanMs, bottom + 16, Fixed(bulkMs + ms, 1) + " ms", "middle", "tick");
    page.End();
}

}  // namespace

void EchoPathPlots(SvgPage& page, const Json& run, const Json& report, int rate)
{
    const std::vector<double> taps = Numbers(Member(run, "finalTaps"));
    const double bulkMs = NumberOr(report, "finalQueueMs") + NumberOr(report, "finalFarDelayMs");
    // 512 taps at 16000 Hz span 32 ms. Counting at least one tap keeps the span above zero, as the
    // label positions divide by it.
    const double spanMs = 1000.0 * static_cast<double>(std::max<size_t>(taps.size(), 1)) / rate;
    FinalTaps(page, taps, bulkMs, spanMs);

    // Tap magnitude over time: one column per snapshot, rows of taps folded together.
    std::vector<std::vector<double>> heat;
    if (const Json* columns = Member(report, "heat"); columns != nullptr && columns->is_array())
        for (const Json& column : *columns)
            heat.push_back(Numbers(&column));
    const std::vector<double> starts = Numbers(Member(report, "heatStart"));
    const double heatSeconds = NumberOr(report, "heatSeconds", 1.0);
    const double hh = 160, ht = 8;
    page.Begin("Tap magnitude over time (rows: tap delay in ms after the bulk delay)", "heat", hh + 80);
    double most = 1e-12;
    for (const std::vector<double>& c : heat)
        for (const double v : c)
            most = std::max(most, v);
    if (!heat.empty()) {
        const size_t columns = heat.size();
        // The first snapshot sets the number of rows; shorter ones are caught by the size check in
        // the innermost loop.
        const size_t rows = heat.front().size();
        const size_t colPer = std::max<size_t>(1, (columns + kMaxHeatColumns - 1) / kMaxHeatColumns);
        const size_t rowPer = std::max<size_t>(1, rows / kHeatDrawnRows);
        for (size_t c = 0; c < columns; c += colPer) {
            // A snapshot without a recorded start is placed by its index, assuming even spacing of
            // heatSeconds.
            const double t0 = c < starts.size() ? starts[c] : static_cast<double>(c) * heatSeconds;
            // The group's last snapshot decides where the cell ends: its start plus heatSeconds,
            // cut at the end of the run.
            const size_t last = std::min(columns, c + colPer) - 1;
            const double t1 = std::min(page.Duration(),
                                       (last < starts.size() ? starts[last] : static_cast<double>(last) * heatSeconds) +
                                           heatSeconds);
            for (size_t r = 0; r < rows; r += rowPer) {
                double v = 0;
                for (size_t cc = c; cc <= last; ++cc)
                    for (size_t rr = r; rr < std::min(rows, r + rowPer); ++rr)
                        if (rr < heat[cc].size())
                            v = std::max(v, heat[cc][rr]);
                const double level = std::sqrt(v / most);  // square root: quiet taps stay visible
                // A level of 0.1 is a magnitude of most / 100 because of the square root; the text
                // beside the scale quotes that same limit, so change both together.
                if (level < 0.1)
                    continue;
                const double y = ht + hh * static_cast<double>(r) / static_cast<double>(rows);
                const double ms = spanMs * static_cast<double>(r) / static_cast<double>(rows);
                page.Rect(page.X(t0), y, page.X(t1), hh * static_cast<double>(rowPer) / static_cast<double>(rows),
                          HeatColour(level), 1.0, "heat",
                          Fixed(t0, 0) + " s, +" + Fixed(ms, 1) + " ms: largest tap " + Fixed(v, 4));
            }
        }
    }
    page.Frame(ht, hh);
    for (double ms = 0; ms <= spanMs + 1e-9; ms += NiceStep(spanMs, 4))
        page.Label(kLeft - 6, ht + hh * ms / spanMs + 4, Fixed(ms, 0) + " ms", "end", "tick");
    page.TimeAxis(ht + hh + 4);
    // The colour scale: the largest tap magnitude in a cell, on a square-root scale.
    const double barTop = ht + hh + 30, barWidth = 300;
    for (int i = 0; i < 30; ++i) {
        const double level = (i + 0.5) / 30.0;
        page.Rect(kLeft + barWidth * i / 30.0, barTop, kLeft + barWidth * (i + 1) / 30.0, 10, HeatColour(level), 1.0,
                  "scale");
    }
    page.Label(kLeft, barTop + 22, "0", "start", "tick");
    // A quarter of the way along the level is 0.25, and its square is 1/16 of the largest
    // magnitude.
    page.Label(kLeft + barWidth / 4, barTop + 22, Fixed(most / 16, 4), "middle", "tick");
    page.Label(kLeft + barWidth, barTop + 22, Fixed(most, 4), "middle", "tick");
    page.Label(kLeft + barWidth + 16, barTop + 9, "largest tap magnitude in the cell (square-root scale; below " +
                                                      Fixed(most / 100, 4) + " blank)", "start", "tick");
    page.End();
}
