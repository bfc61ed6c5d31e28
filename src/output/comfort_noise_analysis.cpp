#include "output/comfort_noise_analysis.h"

int32_t ComfortNoiseInit(ComfortNoiseState&) { return 0; }
void ComfortNoiseAnalyse(ComfortNoiseState&, const float*, int32_t) {}
void Autocorrelation(const float*, int32_t, int32_t, float*) {}
void LevinsonDurbin(const float*, int32_t, float*, float*) {}
