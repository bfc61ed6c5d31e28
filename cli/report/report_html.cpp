/*
 * Turns the saved JSON of one run into a single HTML page with a summary table and inline SVG
 * plots. RenderReport checks the data, rebuilds the statistics bins from their parallel arrays and
 * merges them to a number that fits the plot width. The plot functions then append their sections,
 * in page order, to one shared Page, which maps time to horizontal position and buffers the
 * markup. Missing required objects end in an input failure, while missing series and numbers fall
 * back to defaults or leave a plot empty.
 */
#include "report/report_html.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include "common/errors.h"
#include "report/report_data.h"
#include "report/run_checks.h"
#include "analysis/summary.h"

namespace {

constexpr double kLeft = 110;   // room for lane names and axis labels
constexpr double kPlotWidth = 960;
constexpr double kRight = 30;
// Adds up to 1100, the width of each drawing; the plots share the same left edge and width, so
// equal times line up from one section to the next.
constexpr double kWidth = kLeft + kPlotWidth + kRight;
// No more than one drawn column per unit of plot width; finer data is folded first, which also
// limits the size of the page.
constexpr int kMaxDrawnColumns = 960;
constexpr int kMaxHeatColumns = 240;
constexpr int kHeatDrawnRows = 64;

// Indexed by talk state from 0, in the same order as the names below; the two arrays must change
// together.
const char* const kTalkColours[4] = {"#cfe3f3", "#ffd27f", "#e4572e", "#f3a683"};
const char* const kTalkNames[4] = {"no near speech", "near onset", "near speech", "near hangover"};

// Formats with a fixed number of decimals, so no exponent appears in coordinates. A value that is
// not finite comes out as text such as "nan", so callers filter those out where a path is drawn as
// a curve.
std::string F(double value, int decimals = 1)
{
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// Escapes byte by byte, which leaves multi-byte UTF-8 characters intact because their bytes never
// equal these ASCII ones. Apply it once per text: a second pass would turn "&lt;" into "&amp;lt;".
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

// Entries that are not numbers become NaN instead of being dropped, so positions still match those
// of the parallel arrays: [1, null, 3] gives three values. A missing key or a value that is not an
// array gives an empty vector.
std::vector<double> Numbers(const Json* array)
{
    std::vector<double> out;
    if (array == nullptr || !array->is_array())
        return out;
    out.reserve(array->size());
    for (const Json& v : *array)
        out.push_back(v.is_number() ? v.get<double>() : NAN);
    return out;
}

// For members the report cannot do without; optional ones go through Member, NumberOr or TextOr.
// The result refers into the parent, which must outlive it.
const Json& Need(const Json& parent, const char* key)
{
    const Json* v = Member(parent, key);
    if (v == nullptr)
        Fail(ExitCode::Input, std::string("the run's JSON has no \"") + key + "\" (written by an older echocancel?)");
    return *v;
}

// Bins as saved: raw sums, so they regroup exactly as they were gathered.
std::vector<StatsBin> ReadBins(const Json& report)
{
    const Json& b = Need(report, "bins");
    const std::vector<double> t = Numbers(Member(b, "t")), frames = Numbers(Member(b, "frames")),
                              processed = Numbers(Member(b, "processedFrames")), near = Numbers(Member(b, "nearEnergy")),
                              out = Numbers(Member(b, "outEnergy")), far = Numbers(Member(b, "farEnergy")),
                              active = Numbers(Member(b, "farActiveFrames")), only = Numbers(Member(b, "farOnlyFrames")),
                              onlyNear = Numbers(Member(b, "farOnlyNear")), onlyOut = Numbers(Member(b, "farOnlyOut")),
                              delay = Numbers(Member(b, "farDelaySum")), queue = Numbers(Member(b, "queueSum")),
                              energy = Numbers(Member(b, "filterEnergy")), suppressed = Numbers(Member(b, "suppressed")),
                              subBlocks = Numbers(Member(b, "subBlocks")), pdt = Numbers(Member(b, "peakDoubleTalkFrames")),
                              adapt = Numbers(Member(b, "adaptFrames"));
    std::array<std::vector<double>, 4> talk;
    for (int s = 0; s < 4; ++s)
        talk[s] = Numbers(Member(b, ("talk" + std::to_string(s + 1)).c_str()));
    // The start times decide how many bins there are; other arrays may be shorter or longer.
    std::vector<StatsBin> bins(t.size());
    // A missing or non-finite entry reads as 0. This also matters for the casts below, since
    // converting NaN to int is undefined.
    auto at = [](const std::vector<double>& v, size_t i) { return i < v.size() && std::isfinite(v[i]) ? v[i] : 0.0; };
    for (size_t i = 0; i < t.size(); ++i) {
        StatsBin& s = bins[i];
        s.startSeconds = at(t, i);
        s.frames = static_cast<int>(at(frames, i));
        s.processedFrames = static_cast<int>(at(processed, i));
        s.nearEnergy = at(near, i);
        s.outEnergy = at(out, i);
        s.farEnergy = at(far, i);
        s.farActiveFrames = static_cast<int>(at(active, i));
        s.farOnlyFrames = static_cast<int>(at(only, i));
        s.farOnlyNear = at(onlyNear, i);
        s.farOnlyOut = at(onlyOut, i);
        s.farDelaySum = at(delay, i);
        s.queueSum = at(queue, i);
        s.filterEnergy = static_cast<float>(at(energy, i));
        for (int k = 0; k < 4; ++k)
            s.talkStates[k] = static_cast<int>(at(talk[k], i));
        s.suppressed = static_cast<int>(at(suppressed, i));
        s.subBlocks = static_cast<int>(at(subBlocks, i));
        s.peakDoubleTalkFrames = static_cast<int>(at(pdt, i));
        s.adaptFrames = static_cast<int>(at(adapt, i));
    }
    return bins;
}

// Merges runs of neighbouring bins until at most the given number, which must not be zero,
// remains. The group size is rounded up: 2000 bins with a limit of 960 give (2000 + 959) / 960 = 3
// per group, hence 667 bins, the last made of two.
std::vector<StatsBin> Regroup(const std::vector<StatsBin>& bins, size_t most)
{
    if (bins.size() <= most)
        return bins;
    const size_t per = (bins.size() + most - 1) / most;
    std::vector<StatsBin> out;
    for (size_t i = 0; i < bins.size(); i += per) {
        StatsBin merged = bins[i];
        // Merging goes forward in time, as MergeBins expects the later bin second.
        for (size_t j = i + 1; j < std::min(bins.size(), i + per); ++j)
            MergeBins(merged, bins[j]);
        out.push_back(merged);
    }
    return out;
}

// An empty whole gives 0 rather than a division by zero, so bins without frames count as
// unflagged.
double Share(int part, int whole) { return whole > 0 ? static_cast<double>(part) / whole : 0.0; }

// A step for time ticks that gives five to ten labels.
double NiceStep(double span, int target)
{
    // Rounds the raw step up to 1, 2 or 5 times a power of ten. For 37 s and a target of 8 the raw
    // step is 4.625 and the magnitude 1, so the step is 5 and the ticks run from 0 to 35. The span
    // must be positive, since the logarithm of zero is not finite.
    const double raw = span / target;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * magnitude)
            return m * magnitude;
    // Left for the case where rounding in the logarithm puts the raw step just above ten
    // magnitudes.
    return 10.0 * magnitude;
}

// Collects the markup of the plots in call order. A section is opened by Begin and closed by End,
// and drawing calls belong between the two. SVG paints in document order, so whatever is added
// later covers what came before; y grows downwards.
class Page {
public:
    // The lower limit keeps X from dividing by zero and gives TimeAxis a positive span even for an
    // empty run.
    explicit Page(double duration) : duration_(std::max(duration, 0.01)) {}

    // Times outside the run are pinned to the plot's edges. In a 10 s run, 2.5 s lands at 110 +
    // 960 * 0.25 = 350.
    double X(double seconds) const { return kLeft + kPlotWidth * std::clamp(seconds / duration_, 0.0, 1.0); }

    // The title is escaped but the id is written as it stands, so it must be a plain literal,
    // unique within the page.
    void Begin(const std::string& title, const std::string& id, double height)
    {
        html_ << "<section id=\"" << id << "\"><h2>" << Html(title) << "</h2>\n<svg class=\"plot\" width=\"" << F(kWidth, 0)
              << "\" height=\"" << F(height, 0) << "\" viewBox=\"0 0 " << F(kWidth, 0) << " " << F(height, 0)
              << "\" xmlns=\"http://www.w3.org/2000/svg\">\n";
        height_ = height;
    }
    void End() { html_ << "</svg></section>\n"; }

    // Draws downwards from y: ticks take 4 units and the labels' baseline sits at 15, so the
    // section's height must leave room below.
    void TimeAxis(double y)
    {
        html_ << "<line x1=\"" << F(kLeft) << "\" y1=\"" << F(y) << "\" x2=\"" << F(kLeft + kPlotWidth) << "\" y2=\"" << F(y)
              << "\" stroke=\"#888\"/>\n";
        const double step = NiceStep(duration_, 8);
        // The small tolerance keeps the last tick when repeated addition overshoots: three steps
        // of 0.1 add up to slightly more than 0.3.
        for (double t = 0; t <= duration_ + 1e-9; t += step) {
            html_ << "<line x1=\"" << F(X(t)) << "\" y1=\"" << F(y) << "\" x2=\"" << F(X(t)) << "\" y2=\"" << F(y + 4)
                  << "\" stroke=\"#888\"/><text x=\"" << F(X(t)) << "\" y=\"" << F(y + 15)
                  << "\" class=\"tick\" text-anchor=\"middle\">" << F(t, step < 1 ? 1 : 0) << " s</text>\n";
        }
    }
    // Here y is the text's baseline, which is why callers add about 4 to centre a label on a line.
    // With the default anchor, x is the right edge of the text.
    void Label(double x, double y, const std::string& text, const char* anchor = "end", const char* cls = "lane")
    {
        html_ << "<text x=\"" << F(x) << "\" y=\"" << F(y) << "\" class=\"" << cls << "\" text-anchor=\"" << anchor << "\">"
              << Html(text) << "</text>\n";
    }
    // Takes left and right edges rather than a width. The width never falls below 0.3, so a very
    // short interval, or one clamped at the plot's end, still leaves a mark. Fill and class are
    // not escaped.
    void Rect(double x0, double y, double x1, double h, const std::string& fill, double opacity = 1.0,
              const char* cls = nullptr)
    {
        html_ << "<rect";
        if (cls != nullptr)
            html_ << " class=\"" << cls << "\"";
        html_ << " x=\"" << F(x0) << "\" y=\"" << F(y) << "\" width=\"" << F(std::max(x1 - x0, 0.3)) << "\" height=\""
              << F(h) << "\" fill=\"" << fill << "\"";
        if (opacity < 1.0)
            html_ << " fill-opacity=\"" << F(opacity, 2) << "\"";
        html_ << "/>\n";
    }
    // The path data and the style arguments are written unescaped, so they must come from code and
    // from F, not from the run's texts.
    void Path(const std::string& d, const std::string& stroke, double width = 1.2, const char* cls = nullptr,
              const char* dash = nullptr)
    {
        html_ << "<path";
        if (cls != nullptr)
            html_ << " class=\"" << cls << "\"";
        html_ << " d=\"" << d << "\" fill=\"none\" stroke=\"" << stroke << "\" stroke-width=\"" << F(width) << "\"";
        if (dash != nullptr)
            html_ << " stroke-dasharray=\"" << dash << "\"";
        html_ << "/>\n";
    }
    void Frame(double y, double h)
    {
        html_ << "<rect x=\"" << F(kLeft) << "\" y=\"" << F(y) << "\" width=\"" << F(kPlotWidth) << "\" height=\"" << F(h)
              << "\" fill=\"none\" stroke=\"#ccc\"/>\n";
    }
    // For elements the helpers cannot produce, such as a text with an id; the caller then has to
    // escape texts itself.
    std::ostringstream& Raw() { return html_; }
    std::string Text() const { return html_.str(); }

private:
    double duration_;
    double height_ = 0;
    std::ostringstream html_;
};

// A line through (x, y) points, with gaps where y is not finite.
std::string Polyline(const std::vector<std::pair<double, double>>& points)
{
    std::string d;
    // True while the line can be continued. After a gap the next point begins with a move: finite,
    // NaN, finite gives "M", nothing, "M", and a point alone between two gaps draws no stroke.
    bool pen = false;
    for (const auto& [x, y] : points) {
        if (!std::isfinite(y)) {
            pen = false;
            continue;
        }
        d += (pen ? "L" : "M") + F(x) + " " + F(y);
        pen = true;
    }
    // A lone move draws nothing but keeps the path attribute valid when there are no points.
    return d.empty() ? "M0 0" : d;
}

// Draws the three signals as vertical bars from minimum to maximum, on a fixed full scale of
// 32768, so their loudness can be compared between lanes.
void Waveforms(Page& page, const Json& report, double duration)
{
    const double lane = 80, gap = 12;
    page.Begin("Waveforms: far end, near end (microphone), output", "waveforms", 3 * (lane + gap) + 30);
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
        // Rounded up: 1500 saved columns give 2 per bar and 750 bars.
        const size_t per = std::max<size_t>(1, (n + kMaxDrawnColumns - 1) / kMaxDrawnColumns);
        std::string d;
        for (size_t i = 0; i < n; i += per) {
            // Starting from zero makes each bar touch the lane's middle. The running value must
            // stay the first argument of min and max: a NaN compares false, so the first argument
            // is kept and the bad entry ignored.
            double mn = 0, mx = 0;
            for (size_t j = i; j < std::min(n, i + per); ++j) {
                mn = std::min(mn, lo[j]);
                mx = std::max(mx, hi[j]);
            }
            const double x = page.X((i + 0.5 * per) * secondsPerColumn);
            // Positive samples go up, so the maximum gives the upper end. A peak of 16384 reaches
            // 20 units above the middle, half of the 40 available.
            const double y0 = mid - mx / 32768.0 * (lane / 2), y1 = mid - mn / 32768.0 * (lane / 2);
            // At least half a unit high, so silence shows as a thin line instead of vanishing.
            d += "M" + F(x) + " " + F(y0) + "V" + F(std::max(y1, y0 + 0.5));
        }
        // Bars fill nine tenths of their spacing, so short runs get wide bars; 750 bars give a
        // stroke of about 1.15.
        page.Path(d.empty() ? "M0 0" : d, colours[s], std::max(1.0, kPlotWidth / std::max<size_t>(1, n / per) * 0.9),
                  "envelope");
    }
    (void)duration;
    page.TimeAxis(3 * (lane + gap) + 4);
    page.End();
}

// Takes both sets of bins: the curve and the shading use the merged ones, while the median uses
// the saved ones, so the figure does not depend on how many columns are drawn.
void Attenuation(Page& page, const std::vector<StatsBin>& bins, const std::vector<StatsBin>& drawn)
{
    const double h = 160, top = 8, bottom = top + h;
    const double lo = -10, hi = 60;
    // Values beyond the scale are pinned to its edges. With 70 dB over 160 units, 25 dB lies 80
    // units above the bottom.
    auto Y = [&](double db) { return bottom - (std::clamp(db, lo, hi) - lo) / (hi - lo) * h; };
    page.Begin("Echo attenuation (near end over output, dB), far-end-only stretches shaded", "attenuation", h + 50);
    // Shading comes first so that the grid and the curve are painted over it. A bin counts as far
    // end alone when at least half of its frames do.
    for (const StatsBin& b : drawn)
        if (Share(b.farOnlyFrames, b.frames) >= 0.5)
            page.Rect(page.X(b.startSeconds), top, page.X(b.startSeconds + b.frames * 0.01), h, "#d8f0d0", 1.0, "faronly");
    page.Frame(top, h);
    for (double db = 0; db <= hi; db += 10) {
        page.Raw() << "<line x1=\"" << F(kLeft) << "\" y1=\"" << F(Y(db)) << "\" x2=\"" << F(kLeft + kPlotWidth) << "\" y2=\""
                   << F(Y(db)) << "\" stroke=\"#eee\"/>\n";
        page.Label(kLeft - 6, Y(db) + 4, F(db, 0) + " dB", "end", "tick");
    }
    std::vector<std::pair<double, double>> points;
    for (const StatsBin& b : drawn) {
        const std::optional<double> a = AttenuationDb(b.nearEnergy, b.outEnergy);
        // Half a frame's 10 ms times the frame count puts the point at the middle of the bin.
        // Without an attenuation value the NaN makes a gap in the curve.
        points.emplace_back(page.X(b.startSeconds + b.frames * 0.005), a ? Y(*a) : NAN);
    }
    page.Path(Polyline(points), "#333", 1.2, "attenuation");
    // The median over the 100 ms bins that were mostly far end alone.
    std::vector<double> farOnly;
    for (const StatsBin& b : bins)
        if (Share(b.farOnlyFrames, b.frames) >= 0.5)
            if (const std::optional<double> a = AttenuationDb(b.nearEnergy, b.outEnergy))
                farOnly.push_back(*a);
    std::string text = "no far-end-only stretch";
    if (!farOnly.empty()) {
        std::sort(farOnly.begin(), farOnly.end());
        const size_t m = farOnly.size() / 2;
        // With an even count the two middle values are averaged: for four values, those at 1 and
        // 2. The vector must be sorted and not empty, or m - 1 would be out of range.
        const double median = farOnly.size() % 2 ? farOnly[m] : 0.5 * (farOnly[m - 1] + farOnly[m]);
        text = "median over far-end-only stretches: " + F(median) + " dB";
        page.Path("M" + F(kLeft) + " " + F(Y(median)) + "H" + F(kLeft + kPlotWidth), "#2a7a2a", 1.0, "median", "6 4");
    }
    page.Raw() << "<text id=\"median-attenuation\" x=\"" << F(kLeft + kPlotWidth - 8) << "\" y=\"" << F(top + 16)
               << "\" class=\"note\" text-anchor=\"end\">" << Html(text) << "</text>\n";
    page.TimeAxis(bottom + 4);
    page.End();
}

// Draws four lanes over the same bins. The first colours a bin by its most frequent talk state;
// the other three show, by opacity, how large a share of the bin was flagged.
void Lanes(Page& page, const std::vector<StatsBin>& drawn)
{
    const double lane = 22, gap = 8;
    page.Begin("Talk state, suppression, peak double talk, adaptation", "lanes", 4 * (lane + gap) + 60);
    const char* names[4] = {"talk state", "suppression", "peak double talk", "adaptation"};
    for (int l = 0; l < 4; ++l) {
        const double top = l * (lane + gap) + 6;
        page.Frame(top, lane);
        page.Label(kLeft - 8, top + lane / 2 + 4, names[l]);
        for (const StatsBin& b : drawn) {
            if (b.processedFrames == 0)
                continue;  // start-up pass-through: the core did not run
            const double x0 = page.X(b.startSeconds), x1 = page.X(b.startSeconds + b.frames * 0.01);
            if (l == 0) {
                // On a tie max_element returns the first, so the lower state wins. With no
                // sub-blocks the counts say nothing, and the test below leaves the bin blank.
                const int dominant = static_cast<int>(
                    std::max_element(b.talkStates.begin(), b.talkStates.end()) - b.talkStates.begin());
                if (b.subBlocks > 0)
                    page.Rect(x0, top, x1, lane, kTalkColours[dominant], 1.0, "talk");
            } else {
                // Suppression is counted per sub-block and the other two per processed frame, so
                // the divisors differ. With 3 of 12 processed frames adapting, the share is 0.25.
                const double share = l == 1   ? Share(b.suppressed, b.subBlocks)
                                     : l == 2 ? Share(b.peakDoubleTalkFrames, b.processedFrames)
                                              : Share(b.adaptFrames, b.processedFrames);
                const char* colour = l == 1 ? "#7b3294" : l == 2 ? "#d7191c" : "#1a9641";
                if (share > 0.0)
                    page.Rect(x0, top, x1, lane, colour, std::clamp(share, 0.08, 1.0), "lane");
            }
        }
    }
    // Legend of the four states.
    double x = kLeft;
    const double y = 4 * (lane + gap) + 8;
    for (int s = 0; s < 4; ++s) {
        page.Rect(x, y, x + 14, 12, kTalkColours[s]);
        page.Label(x + 18, y + 10, std::to_string(s + 1) + " " + kTalkNames[s], "start", "tick");
        x += 150;
    }
    page.Label(x + 10, y + 10, "shade: share of the interval flagged", "start", "tick");
    page.TimeAxis(4 * (lane + gap) + 32);
    page.End();
}

// Plots the average queue length and fine delay of each bin against the constant reported delay,
// all in milliseconds. The rate turns samples into time and must not be zero.
void DelaySplit(Page& page, const std::vector<StatsBin>& drawn, double reportedMs, int rate)
{
    const double h = 140, top = 8, bottom = top + h;
    double most = reportedMs;
    for (const StatsBin& b : drawn)
        if (b.frames > 0)
            most = std::max({most, b.queueSum / b.frames * 10.0, b.farDelaySum / b.frames * 1000.0 / rate});
    // Leaves a tenth of headroom above the largest value, and shows at least 10 ms so that the
    // scale never collapses to zero.
    most = std::max(10.0, most * 1.1);
    auto Y = [&](double ms) { return bottom - std::clamp(ms / most, 0.0, 1.0) * h; };
    page.Begin("Delay split: reported delay, far-end queue, fine delay farDelay (ms)", "delay", h + 50);
    page.Frame(top, h);
    // Dividing by 1.1 undoes the headroom, so the top label marks the largest value itself unless
    // the 10 ms minimum applied.
    for (const double ms : {0.0, most / 2, most / 1.1})
        page.Label(kLeft - 6, Y(ms) + 4, F(ms, 0) + " ms", "end", "tick");
    std::vector<std::pair<double, double>> queue, fine;
    for (const StatsBin& b : drawn) {
        // Skipped because the averages divide by the frame count; the curves then run straight on
        // to the next bin that has frames.
        if (b.frames == 0)
            continue;
        const double x = page.X(b.startSeconds + b.frames * 0.005);
        // The sums are per frame: a queue sum of 60 over 10 frames is 6 queued frames, or 60 ms. A
        // fine delay sum of 800 over 10 frames is 80 samples, or 5 ms at 16000 Hz.
        queue.emplace_back(x, Y(b.queueSum / b.frames * 10.0));
        fine.emplace_back(x, Y(b.farDelaySum / b.frames * 1000.0 / rate));
    }
    page.Path("M" + F(kLeft) + " " + F(Y(reportedMs)) + "H" + F(kLeft + kPlotWidth), "#555", 1.5, "reported", "5 3");
    page.Path(Polyline(queue), "#1f77b4", 1.5, "queue");
    page.Path(Polyline(fine), "#d62728", 1.5, "fine");
    // Legend in the lower right, below the reported delay line and clear of the curves' start.
    const double ly = bottom - 8;
    const std::pair<const char*, std::string> legend[3] = {
        {"#555", "reported delay " + F(reportedMs, 0) + " ms"}, {"#1f77b4", "far-end queue"}, {"#d62728", "farDelay"}};
    // Room for three entries of 140 units each, ending at the plot's right edge.
    double lx = kLeft + kPlotWidth - 420;
    for (const auto& [colour, text] : legend) {
        page.Rect(lx, ly - 8, lx + 18, 3, colour);
        page.Raw() << "<text x=\"" << F(lx + 24) << "\" y=\"" << F(ly - 3) << "\" class=\"tick\">" << Html(text)
                   << "</text>\n";
        lx += 140;
    }
    page.TimeAxis(bottom + 4);
    page.End();
}

void FilterEnergy(Page& page, const std::vector<StatsBin>& drawn)
{
    const double h = 110, top = 8, bottom = top + h;
    double most = 0;
    for (const StatsBin& b : drawn)
        most = std::max(most, static_cast<double>(b.filterEnergy));
    // The fallback of 1 avoids dividing by zero when the filter never held any energy; the curve
    // then lies flat on the bottom line.
    most = most > 0 ? most * 1.1 : 1.0;
    page.Begin("Filter energy", "energy", h + 50);
    page.Frame(top, h);
    page.Label(kLeft - 6, top + 10, F(most / 1.1, 3), "end", "tick");
    page.Label(kLeft - 6, bottom, "0", "end", "tick");
    std::vector<std::pair<double, double>> points;
    // Placed at the end of the bin, not its middle, because merging keeps the energy of the latest
    // bin rather than an average.
    for (const StatsBin& b : drawn)
        points.emplace_back(page.X(b.startSeconds + b.frames * 0.01), bottom - b.filterEnergy / most * h);
    page.Path(Polyline(points), "#8c564b", 1.5, "energy");
    page.TimeAxis(bottom + 4);
    page.End();
}

// Maps 0 to "#ffffff", 0.5 to "#3f92c5" and 1 to "#00268c". Red falls fastest, as its factor is
// squared. NaN is treated as 0 before the clamp, since the clamp would pass it on and its cast to
// int is undefined.
std::string HeatColour(double v)
{
    // White through blue to near black as the magnitude rises.
    v = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
    const int r = static_cast<int>(255 * (1 - v) * (1 - v));
    const int g = static_cast<int>(255 * (1 - v * 0.85));
    const int b = static_cast<int>(255 * (1 - v * 0.45));
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", r, g, b);
    return buffer;
}

// Writes two sections of its own, the final taps and their history, so it must be called between
// other sections and not inside one.
void EchoPath(Page& page, const Json& run, const Json& report, int rate, double duration)
{
    const std::vector<double> taps = Numbers(Member(run, "finalTaps"));
    // Both parts come from the last frame of the run; together they are the delay that tap 0
    // starts from.
    const double bulkMs = NumberOr(report, "finalQueueMs") + NumberOr(report, "finalFarDelayMs");
    // Time covered by the taps: 512 at 16000 Hz span 32 ms. Counting at least one tap keeps the
    // span positive for the tick steps below.
    const double spanMs = 1000.0 * std::max<size_t>(taps.size(), 1) / rate;
    const double h = 150, top = 8, bottom = top + h, mid = top + h / 2;
    page.Begin("Learned echo path: the " + std::to_string(taps.size()) + " taps at the end, after a bulk delay of " +
                   F(bulkMs) + " ms",
               "taps", h + 50);
    page.Frame(top, h);
    // The tiny floor avoids dividing by zero when the taps are all zero.
    double peak = 1e-9;
    for (const double t : taps)
        peak = std::max(peak, std::abs(t));
    std::string d;
    for (size_t k = 0; k < taps.size(); ++k) {
        const double x = kLeft + kPlotWidth * (k + 0.5) / taps.size();
        // The 4 units taken off keep the largest tap, at 71 of 75 units, clear of the frame.
        d += "M" + F(x) + " " + F(mid) + "V" + F(mid - taps[k] / peak * (h / 2 - 4));
    }
    page.Path(d.empty() ? "M0 0" : d, "#444", 1.2, "taps");
    page.Label(kLeft - 6, top + 10, "+" + F(peak, 3), "end", "tick");
    page.Label(kLeft - 6, bottom, "-" + F(peak, 3), "end", "tick");
    const double step = NiceStep(spanMs, 8);
    // Ticks are spaced by time within the taps, but the labels add the bulk delay and so show the
    // total.
    for (double ms = 0; ms <= spanMs + 1e-9; ms += step)
        page.Label(kLeft + kPlotWidth * ms / spanMs, bottom + 16, F(bulkMs + ms, 1) + " ms", "middle", "tick");
    page.End();

    // Tap magnitude over time: one column per snapshot, rows of taps folded together.
    std::vector<std::vector<double>> heat;
    if (const Json* columns = Member(report, "heat"); columns != nullptr && columns->is_array())
        for (const Json& column : *columns)
            heat.push_back(Numbers(&column));
    const std::vector<double> starts = Numbers(Member(report, "heatStart"));
    const double heatSeconds = NumberOr(report, "heatSeconds", 1.0);
    const double hh = 160, ht = 8;
    page.Begin("Tap magnitude over time (one snapshot a second; rows: tap delay in ms after the bulk delay)", "heat",
               hh + 50);
    if (!heat.empty()) {
        const size_t columns = heat.size();
        // The first snapshot sets the number of rows; the size check in the innermost loop covers
        // shorter ones.
        const size_t rows = heat.front().size();
        // Columns are grouped by rounding up, so their limit holds: 500 snapshots give 3 per group
        // and 167 columns. Rows round down, so 100 rows stay 100 and 128 become 64.
        const size_t colPer = std::max<size_t>(1, (columns + kMaxHeatColumns - 1) / kMaxHeatColumns);
        const size_t rowPer = std::max<size_t>(1, rows / kHeatDrawnRows);
        // One maximum for the whole map keeps colours comparable over time. The floor avoids
        // dividing by zero when no tap has a magnitude.
        double most = 1e-12;
        for (const std::vector<double>& c : heat)
            for (const double v : c)
                most = std::max(most, v);
        for (size_t c = 0; c < columns; c += colPer) {
            const double t0 = c < starts.size() ? starts[c] : c * heatSeconds;
            const size_t last = std::min(columns, c + colPer) - 1;
            // Ends one snapshot interval after the group's last start, but not beyond the run, as
            // the final snapshot may cover less. Where a start is missing, index times interval
            // stands in for it.
            const double t1 = std::min(duration, (last < starts.size() ? starts[last] : last * heatSeconds) + heatSeconds);
            for (size_t r = 0; r < rows; r += rowPer) {
                double v = 0;
                for (size_t cc = c; cc <= last; ++cc)
                    for (size_t rr = r; rr < std::min(rows, r + rowPer); ++rr)
                        if (rr < heat[cc].size())
                            v = std::max(v, heat[cc][rr]);
                const double level = std::sqrt(v / most);  // square root: quiet taps stay visible
                // Below 0.1 after the square root means under one hundredth of the maximum; such
                // cells stay background, which saves many elements.
                if (level < 0.1)
                    continue;
                // Row 0, the shortest delay, is at the top.
                const double y = ht + hh * r / rows;
                page.Rect(page.X(t0), y, page.X(t1), hh * rowPer / rows, HeatColour(level), 1.0, "heat");
            }
        }
    }
    page.Frame(ht, hh);
    for (double ms = 0; ms <= spanMs + 1e-9; ms += NiceStep(spanMs, 4))
        page.Label(kLeft - 6, ht + hh * ms / spanMs + 4, F(ms, 0) + " ms", "end", "tick");
    page.TimeAxis(ht + hh + 4);
    page.End();
}

// Escapes the name and the value but not the id, which has to be a literal.
std::string Row(const std::string& name, const std::string& id, const std::string& value)
{
    return "<tr><th>" + Html(name) + "</th><td id=\"" + id + "\">" + Html(value) + "</td></tr>\n";
}

// Builds the summary table. The four objects fetched first are required and end the report if
// absent; the numbers and texts inside them go through lookups with fallbacks.
std::string Header(const Json& run)
{
    const Json& files = Need(run, "files");
    const Json& rates = Need(run, "rates");
    const Json& delay = Need(run, "delay");
    const Json& summary = Need(run, "summary");
    std::string h = "<table class=\"header\">\n";
    h += Row("far end", "far-file", TextOr(files, "far"));
    h += Row("near end", "near-file", TextOr(files, "near"));
    h += Row("output", "out-file", TextOr(files, "out"));
    h += Row("rates", "rates", F(NumberOr(rates, "input"), 0) + " Hz in, " + F(NumberOr(rates, "processing"), 0) +
                                   " Hz processed, " + F(NumberOr(rates, "output"), 0) + " Hz out");
    std::string delayText = F(NumberOr(delay, "usedMs"), 0) + " ms";
    // The presence of an estimate is what separates an automatic delay from a given one. Unless
    // "reliable" is a boolean true, the estimate is shown as unreliable.
    if (const Json* e = Member(delay, "estimate")) {
        const Json* reliable = Member(*e, "reliable");
        delayText += " (automatic estimate " + F(NumberOr(*e, "delayMs")) + " ms, confidence " + F(NumberOr(*e, "confidence"), 2) +
                     (reliable != nullptr && reliable->is_boolean() && reliable->get<bool>() ? "" : ", unreliable: default used") + ")";
    } else {
        delayText += " (given)";
    }
    if (Member(delay, "trueDelayMs") != nullptr)
        delayText += "; true delay " + F(NumberOr(delay, "trueDelayMs")) + " ms";
    h += Row("delay used", "delay", delayText);
    h += Row("duration", "duration", F(NumberOr(summary, "durationSeconds"), 2) + " s");
    h += Row("speed", "speed", F(NumberOr(summary, "speed"), 0) + "x real time");
    // A missing value and an explicit null both mean that there was nothing to measure. Another
    // type that is not a number is shown as not a number instead of failing.
    const Json* attenuation = Member(summary, "attenuationDb");
    h += Row("echo attenuation", "attenuation",
             attenuation != nullptr && !attenuation->is_null()
                 ? F(attenuation->is_number() ? attenuation->get<double>() : NAN) + " dB over " + F(NumberOr(summary, "farOnlySeconds")) + " s of far end alone"
                 : "- (the far end was never active alone)");
    // This row is left out altogether when the run carries no such figure.
    if (const Json* truth = Member(summary, "trueAttenuationDb"); truth != nullptr && !truth->is_null())
        h += Row("true attenuation", "true-attenuation",
                 F(truth->is_number() ? truth->get<double>() : NAN) + " dB over the stretches the simulation knows to be far end alone");
    h += Row("final filter energy", "filter-energy", F(NumberOr(summary, "filterEnergy"), 4));
    if (const Json* share = Member(summary, "talkStateShare")) {
        // Shares are saved as fractions from 0 to 1 and shown as rounded percentages, so the four
        // may not add up to exactly 100.
        h += Row("talk state", "talk-share",
                 "no near speech " + F(100 * NumberOr(*share, "noNearSpeech"), 0) + "%, onset " +
                     F(100 * NumberOr(*share, "nearOnset"), 0) + "%, near speech " + F(100 * NumberOr(*share, "nearSpeech"), 0) +
                     "%, hangover " + F(100 * NumberOr(*share, "nearHangover"), 0) + "%");
    }
    h += Row("suppression", "suppression", F(100 * NumberOr(summary, "suppressionShare"), 0) + "% of the time");
    h += Row("library", "version", TextOr(run, "version"));
    h += "</table>\n";
    return h;
}

}  // namespace

// Checks the run before anything is read from it, then builds the plots and the header in memory.
// A failure on the way therefore leaves no partial page. Styles and drawings are inline, so the
// result needs no other file.
std::string RenderReport(const Json& run)
{
    CheckRunData(run);
    const Json& report = Need(run, "report");
    const Json& summary = Need(run, "summary");
    // Must be the processing rate, not that of the input files, because taps and fine delay are
    // counted in processed samples; 16000 is the fallback.
    const int rate = static_cast<int>(NumberOr(Need(run, "rates"), "processing", 16000));
    const double duration = NumberOr(summary, "durationSeconds");
    const std::vector<StatsBin> bins = ReadBins(report);
    // The saved bins are kept beside the merged ones for the median attenuation.
    const std::vector<StatsBin> drawn = Regroup(bins, kMaxDrawnColumns);

    // The order of these calls is the order of the sections on the page.
    Page page(duration);
    Waveforms(page, report, duration);
    Attenuation(page, bins, drawn);
    Lanes(page, drawn);
    DelaySplit(page, drawn, NumberOr(Need(run, "delay"), "usedMs"), rate);
    FilterEnergy(page, drawn);
    EchoPath(page, run, report, rate, duration);

    std::string html;
    html += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>echocancel run: " +
            Html(TextOr(Need(run, "files"), "near")) + "</title>\n";
    html += R"(<style>
body { font: 13px sans-serif; margin: 16px 24px; color: #222; background: #fff; }
h1 { font-size: 18px; margin: 0 0 8px; }
h2 { font-size: 14px; margin: 18px 0 4px; font-weight: 600; }
table.header { border-collapse: collapse; margin-bottom: 8px; }
table.header th { text-align: left; padding: 2px 14px 2px 0; font-weight: 600; color: #555; }
table.header td { padding: 2px 0; }
svg.plot { display: block; }
text { font: 11px sans-serif; fill: #333; }
text.tick { font-size: 10px; fill: #666; }
text.note { font-size: 12px; fill: #2a7a2a; font-weight: 600; }
</style></head><body>
<h1>echocancel: what the canceller did</h1>
)";
    // The table is placed ahead of the plots, although they were built first.
    html += Header(run);
    html += page.Text();
    html += "</body></html>\n";
    return html;
}
