#include <algorithm>

#include "report/report_plots.h"
#include "report/run_reading.h"

namespace {

const char* const kTalkColours[4] = {"#cfe3f3", "#ffd27f", "#e4572e", "#f3a683"};
const char* const kTalkNames[4] = {"no near speech", "near onset", "near speech", "near hangover"};

struct Lane {
    const char* name;
    const char* colour;
    const char* meaning;  // what the shade counts
};
constexpr Lane kLanes[3] = {
    {"suppression", "#7b3294", "residual echo suppressed"},
    // It compares the microphone's peaks with the far end's: a loud echo in far-end speech lights
    // it as well, and then it only holds the filter's adaptation back.
    {"peak double talk", "#d7191c",
     "peak detector: microphone peaks above what the far end explains (double talk, or a loud echo; it "
     "only pauses adaptation)"},
    {"adaptation", "#1a9641", "filter adapting"},
};

// Every state's share of the interval, stacked from the top of the lane in state order, so that a
// state that holds a minority of a long interval still shows as a strip.
void TalkStateStack(SvgPage& page, const StatsBin& b, double x0, double x1, double top, double lane,
                    const std::string& when)
{
    int total = 0;
    for (const int n : b.talkStates)
        total += n;
    if (total == 0)
        return;
    std::string title = when;
    for (int s = 0; s < 4; ++s)
        if (b.talkStates[s] > 0)
            title += (title.size() > when.size() ? ", " : "") + std::string(kTalkNames[s]) + " " +
                     Fixed(100.0 * b.talkStates[s] / total, 0) + "%";
    double y = top;
    for (int s = 0; s < 4; ++s) {
        if (b.talkStates[s] == 0)
            continue;
        // At least a pixel, so that no state present is lost to rounding.
        const double h = std::max(1.0, lane * b.talkStates[s] / total);
        page.Rect(x0, y, x1, std::min(h, top + lane - y), kTalkColours[s], 1.0, "talk", title);
        y = std::min(top + lane, y + h);
    }
}

}  // namespace

void ActivityLanes(SvgPage& page, const std::vector<StatsBin>& drawn)
{
    const double lane = 22, gap = 8;
    const double lanesBottom = 4 * (lane + gap);
    page.Begin("Talk state (each state's share of the interval, stacked), suppression, peak double talk, "
               "adaptation (darker: more of the interval)",
               "lanes",
               lanesBottom + 90);
    for (int l = 0; l < 4; ++l) {
        const double top = l * (lane + gap) + 6;
        page.Frame(top, lane);
        page.Label(kLeft - 8, top + lane / 2 + 4, l == 0 ? "talk state" : kLanes[l - 1].name);
        for (const StatsBin& b : drawn) {
            if (b.processedFrames == 0)
                continue;  // start-up pass-through: the core did not run
            const double x0 = page.X(b.startSeconds), x1 = page.X(b.startSeconds + b.frames * 0.01);
            const std::string when = Fixed(b.startSeconds, 1) + "-" + Fixed(b.startSeconds + b.frames * 0.01, 1) + " s: ";
            if (l == 0) {
                if (b.subBlocks > 0)
                    TalkStateStack(page, b, x0, x1, top, lane, when);
                continue;
            }
            const double share = l == 1   ? Share(b.suppressed, b.subBlocks)
                                 : l == 2 ? Share(b.peakDoubleTalkFrames, b.processedFrames)
                                          : Share(b.adaptFrames, b.processedFrames);
            if (share > 0.0)
                page.Rect(x0, top, x1, lane, kLanes[l - 1].colour, std::clamp(share, 0.08, 1.0), "lane",
                          when + kLanes[l - 1].meaning + " " + Fixed(100 * share, 0) + "% of the time");
        }
    }
    page.TimeAxis(lanesBottom + 4);
    std::vector<KeyEntry> states, lanes;
    for (int s = 0; s < 4; ++s)
        states.push_back({kTalkColours[s], "talk state " + std::to_string(s + 1) + ": " + kTalkNames[s]});
    for (const Lane& l : kLanes)
        lanes.push_back({l.colour, l.meaning});
    page.Key(lanesBottom + 40, states);
    page.Key(lanesBottom + 62, lanes);
    page.End();
}
