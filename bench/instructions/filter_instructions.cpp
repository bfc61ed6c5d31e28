// Runs the adaptive filter's sub-block at one processor level a given number of times and nothing
// else, so that an instruction count under an emulator, taken at two repeat counts, gives what one
// adapting sample costs at that level: the difference over the extra sub-blocks, 16 samples each.
//   filter_instructions LEVEL SUBBLOCKS     (LEVEL: a name of ProcessorLevelName)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "core/adaptive_filter.h"
#include "core/block_scratch.h"
#include "core/core_state.h"
#include "dsp/processor_level.h"

static bool LevelNamed(const char* name, ProcessorLevel& level)
{
    for (const ProcessorLevel l : {ProcessorLevel::Baseline, ProcessorLevel::Sse2, ProcessorLevel::Avx2Fma,
                                   ProcessorLevel::Avx512, ProcessorLevel::Neon})
        if (std::strcmp(name, ProcessorLevelName(l)) == 0) {
            level = l;
            return true;
        }
    return false;
}

int main(int argc, char** argv)
{
    ProcessorLevel level;
    const int subBlocks = argc == 3 ? std::atoi(argv[2]) : -1;
    if (argc != 3 || !LevelNamed(argv[1], level) || subBlocks < 0 || subBlocks > 100000) {
        std::fprintf(stderr, "usage: filter_instructions LEVEL SUBBLOCKS (0..100000)\n");
        return 2;
    }
    if (!SetProcessorLevel(level)) {
        std::fprintf(stderr, "filter_instructions: level %s is not available here\n", argv[1]);
        return 1;
    }
    auto core = std::make_unique<CoreState>();
    CoreInit(*core, 16000);
    // A deterministic far end and taps, and a near end that keeps the filter moving.
    uint32_t state = 1;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<int32_t>(state >> 8) - (1 << 23)) / (1 << 23);
    };
    for (float& x : std::span(FarHistoryF(core->filter), kFarHistoryLength))
        x = 8000.0f * next();
    for (float& w : core->filter.taps)
        w = 0.01f * next();
    core->filter.farDelay = 480;
    core->filter.stepSize = 0.5f;
    core->filter.windowEnergy = 4e9f;
    core->control.adaptEnabled = 1;
    core->subBlockStart = 32;
    int16_t near[kBlockLength];
    for (int16_t& n : near)
        n = static_cast<int16_t>(6000.0f * next());
    BlockScratch scratch;
    for (int k = 0; k < subBlocks; ++k) {
        TapsChanged(scratch);  // each run widens the taps, as a block's first sub-block does
        FilterSubBlock(near, core->subBlockStart, core->control.adaptEnabled != 0, core->filter, core->echoEstimate,
                       core->errorBlock, scratch);
    }
    std::printf("%s %d %a\n", ProcessorLevelName(level), subBlocks, static_cast<double>(core->filter.taps[7]));
    return 0;
}
