#include <algorithm>
#include <cmath>
#include <map>

#include "report/report_plots.h"
#include "report/run_reading.h"

namespace {

// The delays the run handed the canceller, each with the seconds it held: the one it started with
// and every path the tracker gave it (delay.track).
std::map<double, double> DelaySteps(const Json& delay, double usedMs, double duration)
{
    std::map<double, double> steps;
    double ms = usedMs, since = 0.0;
    if (const Json* track = Member(delay, "track"); track != nullptr && track->is_array())
        for (const Json& change : *track) {
            if (!change.is_object())
                continue;
            const double t = NumberOr(change, "t", since), next = NumberOr(change, "usedMs", ms);
            steps[ms] += std::max(0.0, t - since);
            ms = next;
            since = t;
        }
    steps[ms] += std::max(0.0, duration - since);
    return steps;
}

}  // namespace

void DelayPlot(SvgPage& page, const std::vector<StatsBin>& drawn, const Json& run, int rate)
{
    const Json& delay = Need(run, "delay");
    const double usedMs = NumberOr(delay, "usedMs");
    const double h = 140, top = 8, bottom = top + h;
    // The reported delay per interval when the run kept it (it moves with --delay track).
    auto reported = [&](const StatsBin& b) {
        return b.reportedDelaySum >= 0.0 && b.frames > 0 ? b.reportedDelaySum / b.frames : usedMs;
    };
    const std::map<double, double> steps = DelaySteps(delay, usedMs, page.Duration());
    double most = usedMs;
    for (const auto& step : steps)
        most = std::max(most, step.first);
    for (const StatsBin& b : drawn)
        if (b.frames > 0)
            most = std::max({most, reported(b), b.queueSum / b.frames * 10.0, b.farDelaySum / b.frames * 1000.0 / rate});
    most = std::max(10.0, most * 1.1);
    auto Y = [&](double ms) { return bottom - std::clamp(ms / most, 0.0, 1.0) * h; };
    page.Begin("Delay split (ms): the reported delay, made up of the far-end queue and the fine delay", "delay", h + 70);
    page.Frame(top, h);
    // Ticks at the delays handed over, so that each step reads off its own label; where labels
    // would collide, the delay held longer keeps its own.
    std::vector<std::pair<double, double>> byTime(steps.begin(), steps.end());
    std::stable_sort(byTime.begin(), byTime.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<double> ticks = {0.0};
    for (const auto& step : byTime) {
        const double ms = step.first;
        const bool clear =
            std::all_of(ticks.begin(), ticks.end(), [&](double t) { return std::abs(Y(t) - Y(ms)) >= 11.0; });
        if (clear && ticks.size() < 10)
            ticks.push_back(ms);
    }
    for (const double ms : ticks) {
        page.GridLine(Y(ms));
        page.Label(kLeft - 6, Y(ms) + 4, Fixed(ms, 0) + " ms", "end", "tick");
    }
    std::vector<std::pair<double, double>> said, queue, fine;
    std::vector<std::string> titles;
    for (const StatsBin& b : drawn) {
        if (b.frames == 0)
            continue;
        const double x = page.X(b.startSeconds + b.frames * 0.005);
        const double q = b.queueSum / b.frames * 10.0, f = b.farDelaySum / b.frames * 1000.0 / rate;
        said.emplace_back(x, Y(reported(b)));
        queue.emplace_back(x, Y(q));
        fine.emplace_back(x, Y(f));
        titles.push_back(Fixed(b.startSeconds, 1) + " s: reported " + Fixed(reported(b), 0) + " ms, queue " + Fixed(q) +
                         " ms, fine " + Fixed(f) + " ms");
    }
    page.Path(Polyline(said), "#555", 1.5, "reported", "5 3");
    page.Path(Polyline(queue), "#1f77b4", 1.5, "queue");
    page.Path(Polyline(fine), "#d62728", 1.5, "fine");
    HoverReadout(page, run, top, h);
    page.Points(said, titles);
    page.TimeAxis(bottom + 4);
    // The key sits below the axis, clear of the curves.
    page.Key(bottom + 40, {{"#555", "reported delay (handed to ProcessNearEnd)", true},
                           {"#1f77b4", "far-end queue (whole frames waiting)", true},
                           {"#d62728", "fine delay (within the filter's history)", true}});
    page.End();
}
