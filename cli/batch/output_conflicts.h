// The files of one batch run: no row may write a file another row writes or reads, nor the
// manifest, and the run's --json may be none of them. Checked over the whole manifest, whatever
// share of it one machine runs.
#pragma once
#include <string>
#include <vector>

#include "batch/manifest.h"

// Marks such rows failed, naming the other row's line or the manifest ("-": standard input).
void RefuseSharedOutputs(std::vector<ManifestRow>& rows, const std::string& manifest);

// Why json (the run's --json; "-" or empty: none) cannot be written: it names the manifest, an
// input or a row's output. Empty when it can.
std::string JsonConflict(const std::vector<ManifestRow>& rows, const std::string& manifest, const std::string& json);
