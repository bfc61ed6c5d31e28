/*
 * Renders a finished run as one HTML string: a summary, a table whose links lead to the sections
 * below it, and a section per result with its texts, details and an inline SVG chart. ReportHtml
 * writes the page from top to bottom and calls Chart once per result. Text taken from the results
 * passes through Escape before it enters the markup, and most figures get their decimals from
 * Format. Styles and drawings are written into the page itself, so it needs no other file.
 */
#include "conformance/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace conformance {

namespace {

// Double quotes are replaced because the text also lands inside attributes such as aria-label,
// href and id. An apostrophe passes unchanged, so attributes that take this text must be delimited
// by double quotes.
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

// The format must consume exactly one double. Output longer than 63 characters is cut by snprintf,
// which still ends it with a zero.
std::string Format(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The trace as an SVG line over its x range, each bound a dashed segment, marked stretches shaded.
std::string Chart(const Trace& trace, bool frequencyAxis)
{
    constexpr double kWidth = 860, kHeight = 240, kLeft = 52, kRight = 12, kTop = 12, kBottom = 34;
    const std::vector<double>& xs = trace.series.seconds;
    const std::vector<double>& ys = trace.series.values;
    if (xs.empty())
        return "<p>nothing to draw</p>";
    // A logarithmic axis cannot begin at zero, so the frequency axis begins at 100 Hz. Taking the
    // last x as the maximum relies on the series being in ascending order.
    double xMin = frequencyAxis ? 100.0 : 0.0, xMax = xs.back();
    double yMin = 1e9, yMax = -1e9;
    for (const double y : ys)
        if (std::isfinite(y)) {
            yMin = std::min(yMin, y);
            yMax = std::max(yMax, y);
        }
    // Bounds widen the ranges too, so a limit far from the measured values still shows up in the
    // chart.
    for (const Bound& b : trace.bounds) {
        yMin = std::min(yMin, b.value);
        yMax = std::max(yMax, b.value);
        xMax = std::max(xMax, b.to);
    }
    // The two start values are still crossed when there was neither a finite value nor a bound;
    // the axis then needs some range of its own.
    if (yMin > yMax)
        yMin = -10, yMax = 10;
    // Rounds outwards to tens and adds a margin of 5: values from 3 to 27 give an axis from -5 to
    // 35. Limiting to 60 either way first keeps a figure such as the 99 dB of a silent output from
    // flattening the rest of the trace.
    yMin = std::floor(std::max(yMin, -60.0) / 10.0) * 10.0 - 5.0;
    yMax = std::ceil(std::min(yMax, 60.0) / 10.0) * 10.0 + 5.0;
    // Maps x to a horizontal position, by ratio on the frequency axis. With an axis from 100 to
    // 10000 Hz, 1000 Hz gives u = 0.5 and lands at 52 + 0.5 * 796 = 450. Values below 100 Hz are
    // raised to it first, which puts them on the left edge.
    auto X = [&](double x) {
        const double u = frequencyAxis ? (std::log(std::max(x, xMin)) - std::log(xMin)) / (std::log(xMax) - std::log(xMin))
                                       : (x - xMin) / (xMax - xMin);
        return kLeft + u * (kWidth - kLeft - kRight);
    };
    // SVG's y grows downwards, hence yMax minus the value. Values beyond the axis are drawn on its
    // edge instead of outside the plot.
    auto Y = [&](double y) {
        const double c = std::clamp(y, yMin, yMax);
        return kTop + (yMax - c) / (yMax - yMin) * (kHeight - kTop - kBottom);
    };
    std::ostringstream svg;
    svg << "<svg viewBox=\"0 0 " << kWidth << " " << kHeight << "\" width=\"" << kWidth << "\" height=\"" << kHeight
        << "\" role=\"img\" aria-label=\"" << Escape(trace.label) << "\">";
    // Shading is written first because SVG paints in document order, so grid and trace stay
    // visible on top. A very short stretch still gets a width of 1.
    for (const auto& [from, to] : trace.marked)
        svg << "<rect x=\"" << X(from) << "\" y=\"" << kTop << "\" width=\"" << std::max(1.0, X(to) - X(from))
            << "\" height=\"" << kHeight - kTop - kBottom << "\" fill=\"#e8eef8\"/>";
    // With yMin at -5 the first grid value is ceil(-0.5) * 10, a negative zero, which would print
    // as "-0"; the test on the label turns it into 0.
    for (double y = std::ceil(yMin / 10.0) * 10.0; y <= yMax; y += 10.0) {
        svg << "<line x1=\"" << kLeft << "\" x2=\"" << kWidth - kRight << "\" y1=\"" << Y(y) << "\" y2=\"" << Y(y)
            << "\" stroke=\"#ddd\"/><text x=\"" << kLeft - 6 << "\" y=\"" << Y(y) + 4
            << "\" text-anchor=\"end\" font-size=\"11\">" << Format("%.0f", std::abs(y) < 1e-9 ? 0.0 : y) << "</text>";
    }
    const std::vector<double> ticks = frequencyAxis ? std::vector<double>{100, 200, 500, 1000, 2000, 5000}
                                                    : std::vector<double>{};
    if (frequencyAxis) {
        for (const double t : ticks)
            if (t <= xMax)
                svg << "<text x=\"" << X(t) << "\" y=\"" << kHeight - kBottom + 16
                    << "\" text-anchor=\"middle\" font-size=\"11\">" << Format("%.0f", t) << "</text>";
    } else {
        // Spaces the labels by call length: every second up to 15 s, every 2 s up to 60 s, every
        // 20 s beyond that.
        const double step = xMax > 60 ? 20.0 : xMax > 15 ? 2.0 : 1.0;
        for (double t = 0; t <= xMax + 1e-9; t += step)
            svg << "<text x=\"" << X(t) << "\" y=\"" << kHeight - kBottom + 16
                << "\" text-anchor=\"middle\" font-size=\"11\">" << Format("%.0f", t) << "</text>";
    }
    svg << "<text x=\"" << (kLeft + kWidth) / 2 << "\" y=\"" << kHeight - 4 << "\" text-anchor=\"middle\" font-size=\"11\">"
        << (frequencyAxis ? "Hz" : "seconds") << "</text>";
    // The trace, broken where a window had nothing to measure.
    svg << "<path fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1.6\" d=\"";
    // While pen is false the next finite point starts a new subpath with M; otherwise L joins it
    // to the point before. A NaN lifts the pen, so no line bridges a gap.
    bool pen = false;
    for (size_t i = 0; i < xs.size(); ++i) {
        if (!std::isfinite(ys[i])) {
            pen = false;
            continue;
        }
        svg << (pen ? "L" : "M") << Format("%.1f", X(xs[i])) << "," << Format("%.1f", Y(ys[i]));
        pen = true;
    }
    svg << "\"/>";
    if (frequencyAxis)
        for (size_t i = 0; i < xs.size(); ++i)
            if (std::isfinite(ys[i]))
                svg << "<circle cx=\"" << X(xs[i]) << "\" cy=\"" << Y(ys[i]) << "\" r=\"3\" fill=\"#1f5fbf\"/>";
    // Drawn last, over the trace. The colour tells a lower limit from an upper one, and the title
    // element gives the value as a tooltip.
    for (const Bound& b : trace.bounds)
        svg << "<line x1=\"" << X(b.from) << "\" x2=\"" << X(b.to) << "\" y1=\"" << Y(b.value) << "\" y2=\""
            << Y(b.value) << "\" stroke=\"" << (b.atLeast ? "#c0392b" : "#d35400")
            << "\" stroke-width=\"2\" stroke-dasharray=\"6 3\"><title>" << (b.atLeast ? "at least " : "at most ")
            << Format("%.1f", b.value) << "</title></line>";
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
            "<th>result</th></tr>\n";
    // The link target joins rate and id, since the same test id occurs once for each rate; the
    // sections below must build their id attribute in the same way.
    for (const TestResult& r : run.results)
        html << "<tr><td>" << r.rate << "</td><td><a href=\"#t" << r.rate << "-" << Escape(r.id) << "\">"
             << Escape(r.id) << "</a></td><td>" << Escape(r.name) << "</td><td>" << Escape(r.quantity)
             << "</td><td>" << Escape(FigureText(r)) << "</td><td>" << Escape(r.requirement) << "</td><td class=\""
             << (r.pass ? "pass\">pass" : "fail\">FAIL") << "</td></tr>\n";
    html << "</table>\n";
    for (const TestResult& r : run.results) {
        html << "<section id=\"t" << r.rate << "-" << Escape(r.id) << "\"><h2>" << Escape(r.id) << " " << Escape(r.name)
             << ", " << r.rate << " Hz: " << Escape(FigureText(r)) << ", " << (r.pass ? "pass" : "FAIL") << "</h2>\n"
             << "<p><b>Measures</b> " << Escape(r.measures) << ".</p>\n"
             << "<p><b>Requirement</b> " << Escape(r.requirement) << ". <b>Source</b> " << Escape(r.source) << ".</p>\n";
        if (!r.details.empty()) {
            html << "<p class=\"small\">";
            // The separator goes before each detail but the first. A value that is not finite
            // reads "none" instead of "nan".
            for (size_t i = 0; i < r.details.size(); ++i)
                html << (i ? "; " : "") << Escape(r.details[i].name) << ": "
                     << (std::isfinite(r.details[i].value) ? Format("%.2f", r.details[i].value) : std::string("none"))
                     << " " << Escape(r.details[i].unit);
            html << "</p>\n";
        }
        // The chart switches to the frequency axis by comparing the id, because the series of
        // 9.spectrum carries hertz in its seconds field. Renaming that test means changing this
        // comparison.
        html << "<p class=\"small\">" << Escape(r.trace.label)
             << (r.trace.markedLabel.empty() ? "" : "; shaded: " + Escape(r.trace.markedLabel))
             << "; dashed: the bound</p>\n"
             << Chart(r.trace, r.id == "9.spectrum") << "\n</section>\n";
    }
    html << "</body></html>\n";
    return html.str();
}

}  // namespace conformance
