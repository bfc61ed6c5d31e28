/*
 * Turns a run's JSON into one complete HTML page held in a string. The data is checked first, then
 * each plot appends its section to a shared SvgPage, so the call order is the order on the page.
 * The header table is built last but placed above the plots, because the page's text is only added
 * after it.
 */
#include "report/report_html.h"

#include "report/report_plots.h"
#include "report/run_checks.h"
#include "report/run_reading.h"

std::string RenderReport(const Json& run)
{
    // This has to come first: ReadBins casts counts to int, and the limits checked here keep those
    // casts in range.
    CheckRunData(run);
    const Json& report = Need(run, "report");
    const Json& summary = Need(run, "summary");
    const int rate = static_cast<int>(NumberOr(Need(run, "rates"), "processing", 16000));
    // The plots that take bins share this one regrouped set; 3600 bins become 900 columns of 4.
    const std::vector<StatsBin> drawn = Regroup(ReadBins(report), kMaxDrawnColumns);

    SvgPage page(NumberOr(summary, "durationSeconds"));
    WaveformPlot(page, report);
    AttenuationPlot(page, drawn, run);
    ActivityLanes(page, drawn);
    DelayPlot(page, drawn, run, rate);
    DriftPlot(page, Need(run, "delay"));
    FilterEnergyPlot(page, drawn);
    EchoPathPlots(page, run, report, rate);

    std::string html;
    // Shown shortens the name before Html escapes it, so the cut cannot fall inside an entity.
    html += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>echocancel run: " +
        Html(Shown(TextOr(Need(run, "files"), "near"))) + "</title>\n";
    // The plots take the window's width (their viewBox keeps the drawing), so a narrow window
    // never scrolls sideways; long file names wrap.
    html += R"(<style>
body { font: 13px sans-serif; margin: 16px 24px; color: #222; background: #fff; max-width: 1100px; }
h1 { font-size: 18px; margin: 0 0 8px; }
h2 { font-size: 14px; margin: 18px 0 4px; font-weight: 600; }
table.header { border-collapse: collapse; margin-bottom: 8px; }
table.header th { text-align: left; padding: 2px 14px 2px 0; font-weight: 600; color: #555; white-space: nowrap; vertical-align: top; }
table.header td { padding: 2px 0; overflow-wrap: anywhere; }
svg.plot { display: block; width: 100%; height: auto; }
text { font: 11px sans-serif; fill: #333; }
text.tick { font-size: 10px; fill: #666; }
g.hover circle { fill: #000; fill-opacity: 0; }
g.hover circle:hover { fill-opacity: 0.6; }
g.readout rect { fill: #000; fill-opacity: 0; }
g.readout rect:hover { fill-opacity: 0.12; }
</style></head><body>
<h1>echocancel: what the canceller did</h1>
)";
    html += HeaderTable(run);
    html += page.Text();
    html += "</body></html>\n";
    return html;
}
