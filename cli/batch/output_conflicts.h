// Rows of one batch run at the same time: none may write a file another row writes or reads.
#pragma once
#include <vector>

#include "batch/manifest.h"

// Marks such rows failed, naming the other row's line.
void RefuseSharedOutputs(std::vector<ManifestRow>& rows);
