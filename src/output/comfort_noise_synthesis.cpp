#include "output/comfort_noise_synthesis.h"

void ComfortNoiseSynthesise(ComfortNoiseState&, float*) {}
int32_t SeedNext(int32_t* seed) { return *seed; }
double SeededGaussian(float, float, int32_t*) { return 0; }
double SharedGaussian() { return 0; }
void FillSharedGaussian(float*, int32_t) {}
void ReflectionToPredictor(const float*, float*, int32_t) {}
void AllPoleSynthesis(const float*, int32_t, const float*, int32_t, float*, float*) {}
