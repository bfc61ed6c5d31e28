#pragma once
#include <stdint.h>

// Order-8 model of the near-end background, its level, and the synthesis generators.
struct ComfortNoiseState {
    float jitterState;
    float jitterSmoothing;
    int32_t noiseSeed;
    float synthMemory[8];  // oldest first
    float noiseLevel;
    int32_t levelBlockCount;
    float levelSum;
    float predictor[9];
    float reflectionModel[8];
    float modelSmoothing;
    float levelSmoothing;
};
