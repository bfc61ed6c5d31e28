// Total throughput of N instances on N threads, ours beside the legacy WebRTC canceller.
#pragma once

namespace bench {

// Runs each thread count (1, 2, 4, 8 and every core) and prints a table of frames per second.
void PrintThreadScaling();

}  // namespace bench
