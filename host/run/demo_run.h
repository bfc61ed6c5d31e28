// The built-in example: a simulated call through a room (far end alone while the canceller converges,
// the local talker alone, double talk, far end alone again), written to a folder with its manifest and
// processed as process would, its figures beside the ones the simulation knows to be true.
#pragma once
#include <string>

// rate: 8000 or 16000. Writes far.wav, near.wav, manifest.csv, out.wav, run.json and report.html to dir;
// prints what the canceller did unless quiet, and what it read and chose when verbose. The exit status.
int RunDemo(const std::string& dir, int rate, bool quiet, bool verbose);
