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
    {"peak double talk", "#d7191c", "peak detector saw double talk"},
    {"adaptation", "#1a9641", "filter adapting"},
};

}  // namespace

void ActivityLanes(SvgPage& page, const std::vector<StatsBin>& drawn)
{
    const double lane = 22, gap = 8;
    const double lanesBottom = 4 * (lane + gap);
    page.Begin("Talk state, suppression, peak double talk, adaptation (darker: more of the interval)", "lanes",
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
                const int dominant = static_cast<int>(
                    std::max_element(b.talkStates.begin(), b.talkStates.end()) - b.talkStates.begin());
                if (b.subBlocks > 0)
                    page.Rect(x0, top, x1, lane, kTalkColours[dominant], 1.0, "talk", when + kTalkNames[dominant]);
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
