/*
 * Renders a finished suite run as one HTML page with its styles and SVG charts inline, so it needs
 * no other file. ReportHtml writes a summary table whose rows link to one section per result, and
 * each section calls Chart for the trace, with a second, zoomed chart when the bounds cover little
 * of the call. Chart first settles the ranges of both axes, then draws from back to front:
 * shading, grid, trace, bounds, measured figures. Text taken from the results goes through Escape
 * before it enters the markup.
 */
#include "conformance/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace conformance {

namespace {

// Works one character at a time on the input, so the ampersands it adds are not escaped again.
// Covering the double quote makes the result fit for attributes in double quotes, such as the
// chart's aria-label, as well as for text.
std::string Escape(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// A figure that rounds to zero prints as 0.0, not -0.0.
double Printed(double value) { return std::abs(value) < 0.05 ? 0.0 : value; }

// The format must hold exactly one conversion for a double. Longer results are cut to 63
// characters.
std::string Format(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The trace as an SVG line over its x range (or over [from, to] for a detail), each bound a dashed
// segment, the measured figures solid bars in the verdict's colour, marked stretches shaded.
std::string Chart(const Trace& trace, bool frequencyAxis, bool pass, double from = -1, double to = -1)
{
    // Sizes in SVG units. The margins leave a plot area of 796 by 194, with room at the left for
    // the level labels and at the bottom for the ticks and the axis name.
    constexpr double kWidth = 860, kHeight = 240, kLeft = 52, kRight = 12, kTop = 12, kBottom = 34;
    // For a spectrum this same field holds frequencies in Hz, not seconds.
    const std::vector<double>& xs = trace.series.seconds;
    const std::vector<double>& ys = trace.series.values;
    if (xs.empty())
        return "<p>nothing to draw</p>";
    // The default of -1 means the whole trace, so a detail that starts at exactly 0 still counts
    // as a detail.
    const bool detail = from >= 0;
    // The frequency axis is logarithmic and so cannot start at 0. Taking the last x as the maximum
    // relies on the trace being in ascending order; a bound that ends later widens the axis so
    // that it is not cut short.
    double xMin = frequencyAxis ? 100.0 : 0.0, xMax = xs.back();
    for (const Bound& b : trace.bounds)
        xMax = std::max(xMax, b.to);
    if (detail) {
        xMin = from;
        xMax = to;
    }
    // True when the stretch from a to b overlaps the visible range, ends included; a single point
    // is passed as both.
    const auto shown = [&](double a, double b) { return b >= xMin && a <= xMax; };
    // Starts inverted, so that if nothing finite is visible the minimum stays above the maximum
    // and the fixed range of -10 to 10 is used. Only visible values count, which lets a detail
    // have its own vertical scale.
    double yMin = 1e9, yMax = -1e9;
    for (size_t i = 0; i < ys.size(); ++i)
        if (std::isfinite(ys[i]) && shown(xs[i], xs[i])) {
            yMin = std::min(yMin, ys[i]);
            yMax = std::max(yMax, ys[i]);
        }
    for (const Bound& b : trace.bounds)
        if (shown(b.from, b.to)) {
            yMin = std::min(yMin, b.value);
            yMax = std::max(yMax, b.value);
        }
    for (const Mark& m : trace.marks)
        if (std::isfinite(m.value) && shown(m.from, m.to)) {
            yMin = std::min(yMin, m.value);
            yMax = std::max(yMax, m.value);
        }
    if (yMin > yMax)
        yMin = -10, yMax = 10;
    // Widens the range to whole tens and adds 5 on each side, so that no grid line lies on the
    // edge: values from -23 to 8 give an axis from -35 to 15. The limits of -60 and 60 keep one
    // extreme value, such as the 99 dB of a silent output, from flattening the rest of the trace.
    yMin = std::floor(std::max(yMin, -60.0) / 10.0) * 10.0 - 5.0;
    yMax = std::ceil(std::min(yMax, 60.0) / 10.0) * 10.0 + 5.0;
    // Positions outside the range are held at the edge, so stretches that are partly visible are
    // cut there. On a frequency axis from 100 to 10000 Hz, 1000 Hz is halfway in logarithm and
    // lands at 52 + 398 = 450.
    auto X = [&](double x) {
        x = std::clamp(x, xMin, xMax);
        const double u = frequencyAxis ? (std::log(std::max(x, xMin)) - std::log(xMin)) / (std::log(xMax) - std::log(xMin))
                                       : (x - xMin) / (xMax - xMin);
        return kLeft + u * (kWidth - kLeft - kRight);
    };
    // SVG counts downward from the top, hence the distance from yMax. A value beyond the axis is
    // drawn on the edge instead of outside the plot.
    auto Y = [&](double y) {
        const double c = std::clamp(y, yMin, yMax);
        return kTop + (yMax - c) / (yMax - yMin) * (kHeight - kTop - kBottom);
    };
    std::ostringstream svg;
    svg << "<svg viewBox=\"0 0 " << kWidth << " " << kHeight << "\" width=\"" << kWidth << "\" height=\"" << kHeight
        << "\" role=\"img\" aria-label=\"" << Escape(trace.label) << "\">";
    // Shading goes in first because SVG paints in document order, and anything drawn earlier would
    // be hidden under it. The minimum width keeps very short stretches visible.
    for (const auto& [a, b] : trace.marked)
        if (shown(a, b))
            svg << "<rect x=\"" << X(a) << "\" y=\"" << kTop << "\" width=\"" << std::max(1.0, X(b) - X(a))
                << "\" height=\"" << kHeight - kTop - kBottom << "\" fill=\"#e8eef8\"/>";
    // A negative start means there is no near-end check to shade; otherwise the shade runs to the
    // right edge.
    if (trace.nearCheckFrom >= 0 && shown(trace.nearCheckFrom, xMax))
        svg << "<rect x=\"" << X(trace.nearCheckFrom) << "\" y=\"" << kTop << "\" width=\""
            << std::max(1.0, X(xMax) - X(trace.nearCheckFrom)) << "\" height=\"" << kHeight - kTop - kBottom
            << "\" fill=\"#eef6e8\"/>";
    // From an axis minimum of -5 the first line comes out as negative zero, which would print as
    // "-0"; the label replaces it with a plain 0.
    for (double y = std::ceil(yMin / 10.0) * 10.0; y <= yMax; y += 10.0) {
        svg << "<line x1=\"" << kLeft << "\" x2=\"" << kWidth - kRight << "\" y1=\"" << Y(y) << "\" y2=\"" << Y(y)
            << "\" stroke=\"#ddd\"/><text x=\"" << kLeft - 6 << "\" y=\"" << Y(y) + 4
            << "\" text-anchor=\"end\" font-size=\"11\">" << Format("%.0f", std::abs(y) < 1e-9 ? 0.0 : y) << "</text>";
    }
    const std::vector<double> ticks = frequencyAxis ? std::vector<double>{100, 200, 500, 1000, 2000, 5000}
                                                    : std::vector<double>{};
    if (frequencyAxis) {
        // X holds positions at the edge, so ticks above the top frequency would pile up there if
        // they were not skipped.
        for (const double t : ticks)
            if (t <= xMax)
                svg << "<text x=\"" << X(t) << "\" y=\"" << kHeight - kBottom + 16
                    << "\" text-anchor=\"middle\" font-size=\"11\">" << Format("%.0f", t) << "</text>";
    } else {
        const double span = xMax - xMin;
        // A call longer than 60 s is labelled every 20 s, one over 15 s every 2 s, and anything
        // shorter, as most details are, every second.
        const double step = span > 60 ? 20.0 : span > 15 ? 2.0 : 1.0;
        for (double t = std::ceil(xMin / step) * step; t <= xMax + 1e-9; t += step)
            svg << "<text x=\"" << X(t) << "\" y=\"" << kHeight - kBottom + 16
                << "\" text-anchor=\"middle\" font-size=\"11\">" << Format("%.0f", t) << "</text>";
    }
    svg << "<text x=\"" << (kLeft + kWidth) / 2 << "\" y=\"" << kHeight - 4 << "\" text-anchor=\"middle\" font-size=\"11\">"
        << (frequencyAxis ? "Hz" : "seconds") << "</text>";
    // The trace, broken where a window had nothing to measure.
    svg << "<path fill=\"none\" stroke=\"" << (trace.seriesIsContext ? "#9db4d8" : "#1f5fbf")
        << "\" stroke-width=\"1.6\" d=\"";
    // Tells whether the path can go on with a line. After a gap the next point starts with a move,
    // so the gap is not bridged by a stroke that suggests measured values.
    bool pen = false;
    for (size_t i = 0; i < xs.size(); ++i) {
        if (!std::isfinite(ys[i]) || !shown(xs[i], xs[i])) {
            pen = false;
            continue;
        }
        svg << (pen ? "L" : "M") << Format("%.1f", X(xs[i])) << "," << Format("%.1f", Y(ys[i]));
        pen = true;
    }
    svg << "\"/>";
    // Dots show where the spectrum was measured; the lines between them only join the points.
    if (frequencyAxis)
        for (size_t i = 0; i < xs.size(); ++i)
            if (std::isfinite(ys[i]))
                svg << "<circle cx=\"" << X(xs[i]) << "\" cy=\"" << Y(ys[i]) << "\" r=\"3\" fill=\"#1f5fbf\"/>";
    // The two colours tell a floor from a ceiling, and the title gives the limit when the pointer
    // rests on the line.
    for (const Bound& b : trace.bounds)
        if (shown(b.from, b.to))
            svg << "<line x1=\"" << X(b.from) << "\" x2=\"" << X(b.to) << "\" y1=\"" << Y(b.value) << "\" y2=\""
                << Y(b.value) << "\" stroke=\"" << (b.atLeast ? "#c0392b" : "#d35400")
                << "\" stroke-width=\"2\" stroke-dasharray=\"6 3\"><title>" << (b.atLeast ? "at least " : "at most ")
                << Format("%.1f", b.value) << "</title></line>";
    // The measured figures, at least a few pixels wide so that a point in time shows too.
    const char* colour = pass ? "#1e7d32" : "#b71c1c";
    for (const Mark& m : trace.marks)
        if (std::isfinite(m.value) && shown(m.from, m.to)) {
            const double x1 = X(m.from), x2 = std::max(X(m.to), x1 + 4.0);
            const std::string text = m.text.empty() ? Format("%.1f", Printed(m.value)) : m.text;
            // The figure's text beside the bar, on its left where the right edge is near.
            const bool left = x2 + 50 > kWidth - kRight;
            // The bar's height is held within the axis, but the text carries the figure itself, so
            // a value off the scale can still be read.
            svg << "<line x1=\"" << x1 << "\" x2=\"" << x2 << "\" y1=\"" << Y(m.value) << "\" y2=\"" << Y(m.value)
                << "\" stroke=\"" << colour << "\" stroke-width=\"4\"><title>measured " << Escape(text)
                << "</title></line><text x=\"" << (left ? x1 - 3 : x2 + 3) << "\" y=\"" << Y(m.value) - 5
                << "\" font-size=\"11\" text-anchor=\"" << (left ? "end" : "start") << "\" fill=\"" << colour << "\">"
                << Escape(text) << "</text>";
        }
    svg << "</svg>";
    return svg.str();
}

}  // namespace

std::string ReportHtml(const SuiteRun& run)
{
    std::ostringstream html;
    html << "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         << "<title>echocancel conformance</title><style>"
         << "body{font-family:sans-serif;margin:24px;max-width:1100px;color:#222}"
         << "table{border-collapse:collapse;font-size:13px}td,th{border:1px solid #ccc;padding:3px 7px;text-align:left}"
         << "td.pass{color:#1e7d32;font-weight:bold}td.fail{color:#b71c1c;font-weight:bold}"
         << "section{margin:28px 0;border-top:1px solid #ccc}p.small{font-size:13px;color:#444}"
         << "</style></head><body>\n";
    html << "<h1>echocancel conformance</h1>\n<p>Library " << Escape(run.version) << ". "
         << run.results.size() - run.Failed() << " passed, " << run.Failed() << " failed, in "
         << Format("%.1f", run.seconds) << " s.</p>\n"
         << "<p class=\"small\">The standard tests of an echo canceller (ITU-T G.168 tests 2 to 9, the ITU-T P.340 "
            "double-talk categories, the terminal comfort-noise masks) translated to an acoustic path on generated "
            "signals and run through the library as a host drives it. This is a measurement of this canceller, not "
            "a certification. Levels in dBm0 with the full-scale sine at +3.14 dBm0.</p>\n";
    html << "<table><tr><th>rate</th><th>test</th><th>name</th><th>measures</th><th>measured</th><th>requirement</th>"
            "<th>near end: alone, double talk</th><th>result</th></tr>\n";
    // The link target is made of rate and id because the same test can run at both rates; it must
    // match the id given to the section below, for example t8000-9.spectrum.
    for (const TestResult& r : run.results)
        html << "<tr><td>" << r.rate << "</td><td><a href=\"#t" << r.rate << "-" << Escape(r.id) << "\">"
             << Escape(r.id) << "</a></td><td>" << Escape(r.name) << "</td><td>" << Escape(r.quantity) << "</td><td>"
             << Escape(FigureText(r)) << "</td><td>" << Escape(r.requirement) << "</td><td>" << Escape(NearEndText(r))
             << "</td><td class=\"" << (r.pass ? "pass\">pass" : "fail\">FAIL") << "</td></tr>\n";
    html << "</table>\n";
    for (const TestResult& r : run.results) {
        html << "<section id=\"t" << r.rate << "-" << Escape(r.id) << "\"><h2>" << Escape(r.id) << " " << Escape(r.name)
             << ", " << r.rate << " Hz: " << Escape(FigureText(r)) << ", " << (r.pass ? "pass" : "FAIL") << "</h2>\n"
             << "<p><b>Measures</b> " << Escape(r.measures) << ".</p>\n"
             << "<p><b>Requirement</b> " << Escape(r.requirement) << ". <b>Source</b> " << Escape(r.source) << ".</p>\n";
        // Figures that are not finite are printed as "none", so NaN does not reach the page.
        if (!r.details.empty()) {
            html << "<p class=\"small\">";
            for (size_t i = 0; i < r.details.size(); ++i)
                html << (i ? "; " : "") << Escape(r.details[i].name) << ": "
                     << (std::isfinite(r.details[i].value) ? Format("%.2f", r.details[i].value) : std::string("none"))
                     << " " << Escape(r.details[i].unit);
            html << "</p>\n";
        }
        if (r.nearEnd.judged)
            html << "<p class=\"small\"><b>Near end</b> (green shade): a lone near talker attenuated by "
                 << Format("%.1f", Printed(r.nearEnd.alone)) << " dB (at most 3), in double talk by "
                 << Format("%.1f", Printed(r.nearEnd.doubleTalk)) << " dB, " << DoubleTalkType(r.nearEnd.doubleTalk)
                 << " (type 2c or better): " << (r.nearEnd.pass ? "pass" : "FAIL") << ". Reported delay "
                 << r.reportedDelayMs << " ms.</p>\n";
        // The result's id alone selects the frequency axis, so renaming that test would draw its
        // spectrum as seconds.
        const bool spectrum = r.id == "9.spectrum";
        // The chart is coloured by figurePass, not by the overall verdict: when only the near end
        // fails, the bar stays green although the heading says FAIL.
        html << "<p class=\"small\">" << Escape(r.trace.label)
             << (r.trace.markedLabel.empty() ? "" : "; blue shade: " + Escape(r.trace.markedLabel))
             << "; dashed: the bound; solid bar: the measured figure over what it was measured on, judged by the "
                "bound it meets"
             << (r.trace.seriesIsContext ? "; pale line: short windows for context, not judged" : "") << "</p>\n"
             << Chart(r.trace, spectrum, r.figurePass) << "\n";
        // A bound too short to see on the whole call gets a detail of its neighbourhood.
        const double whole = r.trace.series.seconds.empty() ? 0.0 : r.trace.series.seconds.back();
        if (!spectrum && !r.trace.bounds.empty()) {
            double from = 1e300, to = -1e300;
            for (const Bound& b : r.trace.bounds) {
                from = std::min(from, b.from);
                to = std::max(to, b.to);
            }
            // A detail is drawn when the bounds together cover less than a tenth of the trace,
            // with 2 s added on both sides: in a 60 s call, bounds from 10 to 12 s give a detail
            // from 8 to 14 s. Holding the start at 0 also matters to Chart, which would take a
            // negative one as a request for the whole trace.
            if (to - from < 0.1 * whole)
                html << "<p class=\"small\">Detail around the bound:</p>\n"
                     << Chart(r.trace, false, r.figurePass, std::max(0.0, from - 2.0), std::min(whole, to + 2.0))
                     << "\n";
        }
        html << "</section>\n";
    }
    html << "</body></html>\n";
    return html.str();
}

}  // namespace conformance
