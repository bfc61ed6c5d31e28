// The block's scratch record stands for the state it was derived from: a check that forms each entry
// again finds a writer of the taps, the histories or the floor windows that did not say so.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/adaptation_control.h"
#include "core/adaptive_filter.h"
#include "core/block_scratch.h"
#include "core/filter_safeguard.h"
#include "support/core_test_support.h"
#include "support/processor_levels.h"

namespace {

// A core with a loud random far-end history, random taps and a backup unlike them, part way into a
// run so that the floor windows step.
std::unique_ptr<CoreState> LoudCore(uint32_t seed)
{
    auto core = MakeCore();
    std::mt19937 rng(seed);
    AdaptiveFilter& f = core->filter;
    for (int m = 0; m < kFarHistoryLength; ++m) {
        FarHistory16(f)[m] = static_cast<int16_t>(static_cast<int>(rng() % 20001) - 10000);
        FarHistoryF(f)[m] = FarHistory16(f)[m];
    }
    for (int j = 0; j < kTaps; ++j) {
        f.taps[j] = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) * 1e-5f;
        f.backupTaps[j] = -f.taps[j];
    }
    f.farDelay = 120;
    core->blockCount = 40;
    return core;
}

// The stages of one sub-block that read and leave entries of the scratch record, adapting.
void RunSubBlock(CoreState& core, BlockScratch& scratch, int32_t k, const int16_t* near)
{
    EnterSubBlock(core, k);
    UpdateInputLevels(FarHistory16(core.filter) + 64 - 16 * k, near + 16 * k, k, core.blockCount, 1, 1,
                      core.levelTrackers, scratch.minima);
    UpdateFarWindowEnergy(core.blockCount, core.subBlockEnd, core.filter, core.levelTrackers, scratch);
    core.control.adaptEnabled = 1;
    FilterSubBlock(near, core.subBlockStart, core.control.adaptEnabled != 0, core.filter, core.echoEstimate,
                   core.errorBlock, scratch);
    UpdateFilterEnergy(core.filter, core.levelTrackers, scratch);
}

}  // namespace

TEST(BlockScratch, HoldsThroughTheSubBlocksAndCatchesAnUnannouncedWriter)
{
    ForEachProcessorLevel([](ProcessorLevel) {
        int16_t near[kBlockLength];
        for (int n = 0; n < kBlockLength; ++n)
            near[n] = static_cast<int16_t>(n * 97 % 4001 - 2000);

        struct Case { const char* writer; void (*write)(CoreState&); bool taps; };
        const Case cases[] = {
            {"a tap", [](CoreState& c) { c.filter.taps[300] += 0.25f; }, true},
            {"the float history", [](CoreState& c) { FarHistoryF(c.filter)[c.filter.farDelay + 40] += 1.0f; }, false},
            {"the 16-bit history", [](CoreState& c) { FarHistory16(c.filter)[c.filter.farDelay + 40] ^= 1; }, false},
            {"a floor window", [](CoreState& c) { c.levelTrackers.nearMinWindow[7] = 0.5f; }, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.writer);
            auto core = LoudCore(9);
            BlockScratch scratch;
            BlockScratchStart(core->filter, scratch);
            for (int32_t k = 0; k < 3; ++k) {
                RunSubBlock(*core, scratch, k, near);
                ASSERT_TRUE(BlockScratchHolds(core->filter, core->levelTrackers, scratch)) << "sub-block " << k;
            }
            c.write(*core);
            const bool caught = !BlockScratchHolds(core->filter, core->levelTrackers, scratch);
            // The float history is held widened only by a kernel that reads such a copy.
            if (std::string(c.writer) != "the float history" || scratch.wideHistoryHeld) {
                EXPECT_TRUE(caught);
            }
            if (c.taps) {
                TapsChanged(scratch);
                EXPECT_TRUE(BlockScratchHolds(core->filter, core->levelTrackers, scratch));
                RunSubBlock(*core, scratch, 3, near);
                EXPECT_TRUE(BlockScratchHolds(core->filter, core->levelTrackers, scratch));
            }
        }
    });
}

// The restore writes the taps from their backup and says so, so that what the filter left for the next
// sub-block is not taken for the restored taps.
TEST(BlockScratch, RestoreSaysTheTapsChanged)
{
    ForEachProcessorLevel([](ProcessorLevel) {
        int16_t near[kBlockLength] = {};
        auto core = LoudCore(11);
        BlockScratch scratch;
        BlockScratchStart(core->filter, scratch);
        RunSubBlock(*core, scratch, 0, near);
        RestoreFilter(*core, scratch);
        EXPECT_TRUE(BlockScratchHolds(core->filter, core->levelTrackers, scratch));
        RunSubBlock(*core, scratch, 1, near);
        EXPECT_TRUE(BlockScratchHolds(core->filter, core->levelTrackers, scratch));
    });
}
