// The table a batch run prints: one line per row and the totals.
#pragma once
#include <ostream>
#include <vector>

#include "batch/batch_run.h"
#include "batch/manifest.h"

void PrintTable(std::ostream& out, const std::vector<ManifestRow>& rows, const std::vector<RowResult>& results,
                const BatchOptions& options, const Totals& totals);
