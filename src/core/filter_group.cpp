// The filter's sub-block for several instances at once. An adapting sub-block is one dependent chain
// of double operations per sample, so one instance leaves most of the processor idle while it waits;
// two instances whose sub-blocks both adapt run in one loop of the pair kernel, their chains in flight
// together. Each instance's arithmetic is its own and in its own order, so each gets its bits alone.
#include "core/adaptive_filter.h"
#include "core/block_scratch.h"
#include "core/core_state.h"

void FilterSubBlocks(const CoreBlockJob* jobs, BlockScratch* scratch, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        FilterSubBlock(jobs[i].near, *jobs[i].core, scratch[i]);
}
