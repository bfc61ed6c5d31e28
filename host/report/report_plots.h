// The report's plots, one function (and one file) each, top to bottom as on the page.
#pragma once
#include <string>
#include <vector>

#include "analysis/summary.h"
#include "files/json.h"
#include "report/svg_page.h"

// Far end, microphone and output as min/max envelopes.
void WaveformPlot(SvgPage& page, const Json& report);
// The attenuation of each interval mostly far end alone; a gap where it does not apply.
void AttenuationPlot(SvgPage& page, const std::vector<StatsBin>& drawn, const Json& run);
// Talk state, suppression, peak double talk and adaptation, each a lane with its key.
void ActivityLanes(SvgPage& page, const std::vector<StatsBin>& drawn);
// A band per second of the call (an entry of the run's per-second series) over [top, top + height],
// invisible until pointed at, whose title gives that second's figures.
void HoverReadout(SvgPage& page, const Json& run, double top, double height);
// The delay handed to the canceller, the far-end queue and the filter's fine delay.
// Its ticks are at the delays handed over (delay.usedMs and each of delay.track).
void DelayPlot(SvgPage& page, const std::vector<StatsBin>& drawn, const Json& run, int rate);
// Each window's echo delay through the call and the fitted clock drift, when the run measured it.
void DriftPlot(SvgPage& page, const Json& delay);
void FilterEnergyPlot(SvgPage& page, const std::vector<StatsBin>& drawn);
// The final taps, and their magnitude over time with its colour scale.
void EchoPathPlots(SvgPage& page, const Json& run, const Json& report, int rate);
// The table of figures above the plots: the same as the summary.
std::string HeaderTable(const Json& run);

constexpr int kMaxDrawnColumns = 960;
