// The comfort noise's random sources (noise_sources.cpp).
#pragma once
#include <stdint.h>

int32_t SeedNext(int32_t* seed);
double SeededGaussian(float mean, float sigma, int32_t* seed);
// n values of SeededGaussian in a row.
void SeededGaussians(float mean, float sigma, int32_t* seed, double* values, int32_t n);
double SharedGaussian();
// The same values as n calls of SharedGaussian in a row.
void FillSharedGaussian(float* x, int32_t n);

// The polar method's pending second value.
struct GaussianCache {
    float cachedFactor;
    float cachedValue;
    int32_t hasCached;
};

// A private source of the excitation noise: the uniform generator's state and a cache of its own.
// Not part of the exported interface: bindings that want every instance to draw what a fresh process
// draws, whatever ran before on the thread, keep one per instance and select it around each call.
struct NoiseSource {
    uint32_t randState;
    GaussianCache cache;
};

// The state of a fresh process's thread: generator at 1, nothing pending.
void NoiseSourceInit(NoiseSource& source);
// Makes the calling thread's SharedGaussian and FillSharedGaussian draw from source (null: from the
// thread's own generator and the process-wide cache, under its lock) and returns the previous choice.
NoiseSource* SelectNoiseSource(NoiseSource* source);
