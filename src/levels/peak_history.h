#pragma once
#include <stdint.h>

// Largest far-end magnitude of each past block; entry 0 is the previous block.
struct PeakHistory {
    int16_t peaks[1097];
};
