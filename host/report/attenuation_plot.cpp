/*
 * Plots how far the output power lies below the microphone's, interval by interval, wherever the
 * far end was alone for at least half of the interval. The same share test picks both the shaded
 * background and the intervals that get a value, so curve and shading agree. Background, grid,
 * curve, hover bands and points are written in that order, and the run's headline figure is laid
 * across them as a dashed line whose wording goes into the key.
 */
#include <algorithm>
#include <cmath>

#include "report/report_plots.h"
#include "report/run_reading.h"

namespace {

// An interval's attenuation is drawn when most of it was far end alone; elsewhere it is not
// the echo that is measured (double talk, silence), and the curve has a gap.
constexpr double kFarOnlyShare = 0.5;

}  // namespace

void AttenuationPlot(SvgPage& page, const std::vector<StatsBin>& drawn, const Json& run)
{
    const Json& summary = Need(run, "summary");
    const double h = 160, top = 8, bottom = top + h;
    const double lo = -10, hi = 60;
    // Higher attenuation is higher on the page: 25 dB is halfway from -10 to 60, so y is 168 - 80
    // = 88. Values outside the range are held at the edge of the frame.
    auto Y = [&](double db) { return bottom - (std::clamp(db, lo, hi) - lo) / (hi - lo) * h; };
    page.Begin("Echo attenuation: microphone over output power (dB) where the far end was active alone (point at "
               "a second for its figures)",
               "attenuation", h + 70);
    for (const StatsBin& b : drawn)
        if (Share(b.farOnlyFrames, b.frames) >= kFarOnlyShare)
            page.Rect(page.X(b.startSeconds), top, page.X(b.startSeconds + b.frames * 0.01), h, "#d8f0d0", 1.0, "faronly");
    page.Frame(top, h);
    for (double db = 0; db <= hi; db += 10) {
        page.GridLine(Y(db));
        page.Label(kLeft - 6, Y(db) + 4, Fixed(db, 0) + " dB", "end", "tick");
    }
    std::vector<std::pair<double, double>> points;
    std::vector<std::string> titles;
    for (const StatsBin& b : drawn) {
        // A frame lasts 0.01 s, so half of that per frame puts the point in the middle of its
        // interval.
        const double x = page.X(b.startSeconds + b.frames * 0.005);
        std::optional<double> a;
        if (Share(b.farOnlyFrames, b.frames) >= kFarOnlyShare)
            a = AttenuationDb(b.farOnlyNear, b.farOnlyOut);
        // An interval without a value still adds an entry, NAN with an empty title, so that points
        // and titles keep matching index for index.
        points.emplace_back(x, a ? Y(*a) : NAN);
        titles.push_back(a ? Fixed(b.startSeconds, 1) + " s: " + Fixed(*a) + " dB" : std::string());
    }
    page.Path(Polyline(points), "#333", 1.2, "attenuation");
    HoverReadout(page, run, top, h);
    page.Points(points, titles);

    // The headline figure, as in the summary, as a dashed line across.
    const Json* headline = Member(summary, "attenuationDb");
    // Stays as the key's text when the summary has no numeric attenuation; no dashed line is drawn
    // then.
    std::string text = "the far end was never active alone";
    if (headline != nullptr && headline->is_number()) {
        const double db = headline->get<double>();
        text = "echo attenuation " + Fixed(db) + " dB over " + Fixed(NumberOr(summary, "farOnlySeconds")) +
               " s of far end alone";
        page.Path("M" + Fixed(kLeft) + " " + Fixed(Y(db)) + "H" + Fixed(kLeft + kPlotWidth), "#2a7a2a", 1.0, "headline",
                  "6 4");
        // Within 3 dB of the ceiling the figure says more about the background than the canceller:
        // with a ceiling of 30 dB, 27.5 gets the note and 27 does not.
        const Json* ceiling = Member(summary, "attenuationCeilingDb");
        if (ceiling != nullptr && ceiling->is_number() && db > ceiling->get<double>() - 3.0)
            text += " (the microphone's background allows at most " + Fixed(ceiling->get<double>()) + " dB)";
    }
    page.TimeAxis(bottom + 4);
    page.Key(bottom + 40, {{"#d8f0d0", "far end alone (most of the interval)"},
                           {"#333", "attenuation of the interval", true},
                           {"#2a7a2a", text, true}});
    page.End();
}
