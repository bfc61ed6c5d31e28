// The HTML report of a run: one self-contained page of inline SVG on a shared time axis, drawn
// from the run's JSON (what --json writes), so a saved run gives the same page as a live one.
#pragma once
#include <string>

#include "files/json.h"

// Throws CliError(Input) when the JSON lacks the report's data.
std::string RenderReport(const Json& run);
