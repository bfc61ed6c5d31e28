// The table a batch run prints: one line per row and the totals.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "batch/manifest.h"

// The first line reads "TOOL: N rows, K ok, F failed, WORKERS" ("echocancel batch", "3 workers").
void PrintTable(std::ostream& out, const std::string& tool, const std::string& workers,
                const std::vector<ManifestRow>& rows, const std::vector<RowResult>& results, const Totals& totals);
