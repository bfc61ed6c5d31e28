// What a run file read back for `report` must satisfy before anything is sized or drawn from it:
// every number finite, the nesting shallow, counts whole and within what their sums can hold,
// rates the canceller runs at, and the heat map's columns all of one height. Drawing a run that
// passes is bounded in time and memory by the data it holds.
#pragma once
#include "files/json.h"

// Throws CliError(Input) naming the member, its value and what was expected.
void CheckRunData(const Json& run);
