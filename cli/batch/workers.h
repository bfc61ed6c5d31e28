// The rows of a batch run N at a time, each in a worker process of its own, as `process -q` runs it.
#pragma once
#include <vector>

#include "batch/batch_run.h"
#include "batch/manifest.h"

// The cores this process may run on (a container or taskset may allow fewer than the machine has).
int UsableCores();
// jobs, lowered to what the open-file limit allows (said unless quiet).
int JobsWithinFileLimit(int jobs, bool quiet);
// One result per row, in the rows' order; rows the manifest marked bad fail without a worker.
std::vector<RowResult> RunRows(const std::vector<ManifestRow>& rows, const BatchOptions& options);
