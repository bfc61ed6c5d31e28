// The delay a host hands the library with every microphone frame: where it starts, how an estimate
// or a tracked path becomes the delay reported, and how much audio the estimate reads. The tool,
// the live plugins and the Python package all take their delay from here, so that the same
// recordings give the library the same delay whichever of them runs it.
#pragma once
#include "interface/AECLIB.h"

// Reported until an estimate or a tracker finds the path, and when the estimate is unreliable.
constexpr int kDefaultDelayMs = 100;
// An estimated delay is reported this much shorter, rounded down.
constexpr int kDelayMarginMs = 2;
// How much audio the whole-recording estimate reads from the start of both recordings.
constexpr double kEstimateSeconds = 60.0;
// The longest path the estimate and the tracker look for: the longest delay the library takes.
constexpr double kLongestEstimatedDelayMs = kAecMaxDelayMs;

// The delay for a path found at estimatedMs: a little early rather than late, since echo that
// arrives before the delay lies outside the filter and echo a little after it only uses the first
// taps; kept to the range the library takes.
int DelayFromEstimate(double estimatedMs);
// For a whole-recording estimate: its delay when reliable, else the default.
int DelayFromEstimate(bool reliable, double estimatedMs);
