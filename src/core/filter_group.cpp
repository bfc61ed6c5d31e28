// The filter's sub-block for several instances at once. An adapting sub-block is one dependent chain
// of double operations per sample, so one instance leaves most of the processor idle while it waits;
// two instances whose sub-blocks both adapt run in one loop of the pair kernel, their chains in flight
// together. Each instance's arithmetic is its own and in its own order, so each gets its bits alone.
#include "core/adaptive_filter.h"
#include "core/block_scratch.h"
#include "core/core_state.h"
#include "core/filter/filter_pair.h"

void FilterSubBlocks(const CoreBlockJob* jobs, BlockScratch* scratch, int32_t count)
{
    int32_t i = 0;
    while (i < count) {
        CoreState& a = *jobs[i].core;
        if (i + 1 < count && a.control.adaptEnabled != 0 && jobs[i + 1].core->control.adaptEnabled != 0) {
            CoreState& b = *jobs[i + 1].core;
            const FilterSubBlockSide sideA = PrepareFilterSubBlock(jobs[i].near, a.subBlockStart, a.filter,
                                                                   a.echoEstimate, a.errorBlock, scratch[i]);
            const FilterSubBlockSide sideB = PrepareFilterSubBlock(jobs[i + 1].near, b.subBlockStart, b.filter,
                                                                   b.echoEstimate, b.errorBlock, scratch[i + 1]);
            if (FilterSubBlockPairKernel(sideA, sideB)) {
                i += 2;
                continue;
            }
        }
        FilterSubBlock(jobs[i].near, a.subBlockStart, a.control.adaptEnabled != 0, a.filter, a.echoEstimate,
                       a.errorBlock, scratch[i]);
        i += 1;
    }
}
