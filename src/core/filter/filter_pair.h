// Two instances' adapting sub-blocks in one loop (the pair forms, filter_pair_plain.cpp and the vector
// files beside it): each side carries the arguments of the single adapting forms (filter_forms.h).
#pragma once
#include <stdint.h>

struct AdaptingSide {
    const int16_t* near;
    const double* window;  // the 527 history entries widened (vector forms; unread by the plain one)
    const float* x0;
    float* taps;
    double* wide;  // 512 doubles for the widened taps (vector forms; unread by the plain one)
    bool wideHoldsTaps;
    bool keepWide;
    float normalisedStep;
    float* echoEstimate;
    float* error;
};

// Both sides' sub-blocks, each exactly as the level's single form makes it: energies[s] receives
// BlockEnergyFInterleaved of side s's taps as the sub-block leaves them.
void AdaptingSubBlockPairPlain(const AdaptingSide& a, const AdaptingSide& b, double* energies);
void AdaptingSubBlockPairAvx2(const AdaptingSide& a, const AdaptingSide& b, double* energies);

// One instance's arguments of FilterSubBlockKernel (filter_kernels.h) with adapt set.
struct WideFarHistory;
struct WideTaps;
struct FilterSubBlockSide {
    const int16_t* near;
    const float* x0;
    float* taps;
    float normalisedStep;
    float* echoEstimate;
    float* error;
    double* tapEnergy;
    const WideFarHistory* history;
    WideTaps* carried;
};

// FilterSubBlockKernel with adapt set for both sides, through the pair form of the level in force
// (filter_pair_dispatch.cpp); false, having done nothing, where the level has none.
bool FilterSubBlockPairKernel(const FilterSubBlockSide& a, const FilterSubBlockSide& b);
