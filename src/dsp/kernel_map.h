// What runs at each processor level: for every kernel with vector forms, the form of each level, one
// table per architecture (x86/kernel_map.cpp, arm/kernel_map.cpp, plain/kernel_map.cpp for the rest).
// A dispatch site calls the kernel of Kernels(), never asks the level itself; every form gives the bits
// of the plain one, so the map changes only the speed. An empty entry means the level has no form of
// that kernel and the site runs its plain loop.
#pragma once
#include <stdint.h>

#include "dsp/processor_level.h"

struct AdaptingSide;

struct KernelMap {
    // The adaptive filter (core/filter/): the estimate, the update, the two in one pass.
    double (*filterDot)(int32_t n, const float* x, const float* w);
    void (*filterUpdate)(float g, int32_t n, const float* x, float* w);
    double (*filterUpdateDot)(float g, int32_t n, const float* x, float* w, const float* xNext);
    // The whole sub-block on histories widened to doubles once (core/filter/filter_forms.h); empty
    // where the filter's own per-sample loop runs.
    void (*widenHistory)(const float* x, int32_t n, double* wide);
    double (*fixedTapSubBlock)(const int16_t* near, const double* window, const float* taps, double* wide,
                               const double* carriedEnergy, float* echoEstimate, float* error);
    double (*adaptingSubBlock)(const int16_t* near, const double* window, const float* x0, float* taps, double* wide,
                               bool wideHoldsTaps, bool keepWide, float normalisedStep, float* echoEstimate,
                               float* error);

    // Block statistics (dsp/block_stats.cpp). The exact square sum and the interleaved energy have a
    // form for blocks of at least kLongBlock elements beside the one for shorter blocks.
    int64_t (*squareSum16)(const int16_t* x, int32_t n);
    int64_t (*squareSum16Long)(const int16_t* x, int32_t n);
    double (*energyFInterleaved)(const float* x, int32_t n);
    double (*energyFInterleavedLong)(const float* x, int32_t n);
    // The float extremes and the largest 16-bit magnitude over whole groups of eight; empty at the plain
    // level, whose scans run in the stage.
    float (*extremeF)(const float* x, int32_t n, float start, bool largest);
    int16_t (*maxAbs16Whole)(const int16_t* x, int32_t n);

    // Four arguments of the portable logarithm and sine at a time (dsp/portable_math.cpp); empty where
    // they go one by one.
    void (*portableLogFour)(const double* x, double* result);
    void (*portableSineFour)(const double* x, double* result);

    // The comfort noise's polar factors (output/noise_sources.cpp), the check of the all-pole synthesis
    // (output/all_pole_synthesis.cpp), the output mix (output/output_stage.cpp) and the peak detector's
    // count (levels/peak_detector.cpp).
    void (*polarFactors)(const double* s, const double* logS, double* factors, int32_t n);
    int32_t (*synthesisFirstDisagreement)(const double* a, const float* x, int32_t n, const float* h);
    void (*mixSamples)(const float* weights, const float* cancelled, const float* noise, double scale, double gain,
                       int16_t* out);
    int32_t (*countLoud)(const int16_t* near, const int16_t* delayedFar, int32_t peak, double ratio);

    // Two instances' adapting sub-blocks in one loop, their chains in flight together
    // (core/filter/filter_pair.h); empty where the instances run one at a time.
    void (*adaptingSubBlockPair)(const AdaptingSide& a, const AdaptingSide& b, double* energies);
};

// Blocks this long or longer take the long forms: a sub-block's 16 samples stay with the short ones,
// which they fill as well, where the call would cost more than the wider registers save.
inline constexpr int32_t kLongBlock = 64;

// The levels this architecture has, in rising order, the plain one first, and their maps.
struct ArchitectureLevels {
    const ProcessorLevel* levels;
    const KernelMap* maps;
    int32_t count;
};
const ArchitectureLevels& ThisArchitecture();

// The highest of them that this processor runs, asked of it once (dsp/processor_level.cpp keeps it).
ProcessorLevel DetectArchitectureLevel();

// The map of a level of this architecture (the plain one for any other level).
const KernelMap& KernelMapAt(ProcessorLevel level);

// The kernels of the level in force.
inline const KernelMap& Kernels() { return KernelMapAt(ActiveProcessorLevel()); }
