// The delay of a call, without cancelling it: the estimate over the call's first seconds with the clock
// drift and what the recordings tell of themselves, or (options.trackDelay) the delay followed through
// the call, a row a second and one where the path moves.
#pragma once
#include "run/run_options.h"

// Prints the answer, writes options.json ("-": standard output instead of the lines) and returns the exit
// status: 0, or ExitCode::NoEcho when the recordings hold no usable echo.
int RunDelay(const ProcessOptions& options);
