#include <algorithm>
#include <cmath>

#include "analysis/summary.h"
#include "report/report_plots.h"

namespace {

const char* const kStateNames[4] = {"no near speech", "near onset", "near speech", "near hangover"};

std::string Percent(double share) { return Fixed(100.0 * share, 0) + "%"; }

// The delay handed to the canceller at t: the one it started with, then each path the tracker gave.
double DelayAt(const Json& delay, double t)
{
    double ms = NumberOr(delay, "usedMs");
    if (const Json* track = Member(delay, "track"); track != nullptr && track->is_array())
        for (const Json& change : *track)
            if (change.is_object() && NumberOr(change, "t", INFINITY) <= t)
                ms = NumberOr(change, "usedMs", ms);
    return ms;
}

// One entry of the per-second series, as a reader asks it of one second of the call.
std::string Readout(const Json& entry, double from, double to, double duration, const Json& delay)
{
    const double span = to - from;
    std::string text = ClockTime(from, duration, span) + " to " + ClockTime(to, duration, span) + ": microphone " +
        Fixed(NumberOr(entry, "nearDb"), 1) + " dBFS, output " + Fixed(NumberOr(entry, "outDb"), 1) + " dBFS";
    if (const Json* a = Member(entry, "attenuationDb"); a != nullptr && a->is_number())
        text += ", echo attenuation " + Fixed(a->get<double>(), 1) + " dB";
    text += "; far end active " + Percent(NumberOr(entry, "farActive")) + ", alone " +
        Percent(NumberOr(entry, "farOnly")) + "; talk state";
    bool first = true;
    if (const Json* states = Member(entry, "talkState"); states != nullptr && states->is_array())
        for (size_t s = 0; s < 4 && s < states->size(); ++s) {
            const Json& share = (*states)[s];
            if (!share.is_number() || share.get<double>() <= 0.0)
                continue;
            text += std::string(first ? " " : ", ") + kStateNames[s] + " " + Percent(share.get<double>());
            first = false;
        }
    if (first)
        text += " none (passed through)";
    return text + "; suppression " + Percent(NumberOr(entry, "suppression")) + "; delay " +
        Fixed(DelayAt(delay, from), 0) + " ms (fine delay " + Fixed(NumberOr(entry, "farDelayMs"), 1) +
        " ms); filter energy " + Fixed(NumberOr(entry, "filterEnergy"), 4);
}

}  // namespace

void HoverReadout(SvgPage& page, const Json& run, double top, double height)
{
    const Json* series = Member(run, "perSecond");
    // A series longer than the tool writes is not a run of its own making: no readout rather than
    // a page that grows with whatever the file holds.
    if (series == nullptr || !series->is_array() || series->empty() || series->size() > kMaxSeriesEntries + 1)
        return;
    const Json* delay = Member(run, "delay");
    const Json none = Json::object();
    const double entrySeconds = std::max(0.01, NumberOr(run, "perSecondBinSeconds", 1.0));
    // One band per entry, invisible until the pointer is on it; its title is the entry's figures.
    page.Raw() << "<g class=\"readout\">";
    for (size_t i = 0; i < series->size(); ++i) {
        const Json& entry = (*series)[i];
        if (!entry.is_object())
            continue;
        // Within the run's checked duration, whatever the file says.
        const double duration = page.Duration();
        const double from = std::clamp(NumberOr(entry, "t"), 0.0, duration);
        const double next = i + 1 < series->size() && (*series)[i + 1].is_object()
            ? NumberOr((*series)[i + 1], "t", from + entrySeconds)
            : from + entrySeconds;
        const double to = std::clamp(next, 0.0, duration);
        if (!(to > from))
            continue;
        const double x0 = page.X(from), x1 = page.X(to);
        page.Raw() << "<rect x=\"" << Fixed(x0, 2) << "\" y=\"" << Fixed(top) << "\" width=\""
                   << Fixed(std::max(x1 - x0, 0.2), 2) << "\" height=\"" << Fixed(height) << "\"><title>"
                   << Html(Readout(entry, from, to, page.Duration(), delay != nullptr ? *delay : none))
                   << "</title></rect>";
    }
    page.Raw() << "</g>\n";
}
