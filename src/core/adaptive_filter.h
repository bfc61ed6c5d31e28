// 512-tap NLMS echo-path model on the delayed far-end history.
#pragma once
#include <stdint.h>

struct AdaptiveFilter;
struct BlockScratch;

// Zero taps and histories, full step.
int32_t FilterInit(AdaptiveFilter& filter);
// The block's n far-end samples (at most kBlockLength) enter the history newest first, as 16-bit and
// as float samples; the oldest n leave it.
void PushFarHistory(const int16_t* samples, AdaptiveFilter& filter, int16_t n);

// Reads the block's widened far-end history and the widened taps from scratch where they are held,
// and leaves there the taps' interleaved energy (and, for a kernel that has them, the widened taps) as
// the sub-block leaves them. The sub-block starts at sample start of the block near; the estimate goes to
// echoEstimate[0..15], the error to error[start..start + 15].
void FilterSubBlock(const int16_t* near, int32_t start, bool adapt, AdaptiveFilter& filter, float* echoEstimate,
                    float* error, BlockScratch& scratch);
void UpdateNormalisedStep(AdaptiveFilter& filter);

struct FilterSubBlockSide;
// FilterSubBlock's preparation: the step, and the kernel's arguments for the current sub-block.
FilterSubBlockSide PrepareFilterSubBlock(const int16_t* near, int32_t start, AdaptiveFilter& filter,
                                         float* echoEstimate, float* error, BlockScratch& scratch);

struct CoreBlockJob;
// FilterSubBlock for the current sub-block of each of count jobs (core/filter_group.cpp): two
// instances that both adapt go through the level's pair kernel together where it has one, the others
// one at a time.
void FilterSubBlocks(const CoreBlockJob* jobs, BlockScratch* scratch, int32_t count);
