// The --json of a batch run: every row's figures or error, and the totals.
#pragma once
#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "batch/manifest.h"

std::string BatchJsonText(const std::vector<ManifestRow>& rows, const std::vector<RowResult>& results,
                          const BatchOptions& options, const Totals& totals);
