/*
 * Drives the filter's safeguard on a core whose power levels, counters and taps are written by
 * hand, and checks the state it leaves behind. A test takes a core from MakeCore, often selects a
 * sub-block with EnterSubBlock, then calls RunSafeguard, RunDivergenceWatch or RestoreFilter.
 * RunSafeguard is checked for the output crossfade, the tap backup with its realignment, and the
 * peak threshold factor; RunDivergenceWatch for the runs of excessive error that end in a restore
 * or a reset request. Counters carry over between calls on the same core, so repeated calls stand
 * for successive sub-blocks.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/adaptation_control.h"
#include "core/filter_safeguard.h"
#include "support/core_test_support.h"
#include "support/fresh_scratch.h"

namespace {

// Powers that make errorBelowNear 1 (error well below a clearly audible near end) or 0.
void SetCancelling(CoreState& core, bool cancelling)
{
    LevelTrackers& lv = core.levelTrackers;
    lv.nearNoiseFloor = 1000.0f;
    lv.nearPower = 100000.0f;
    // 1000 is a hundredth of the near-end power, 200000 is twice it, so neither setting sits near
    // the decision limit.
    lv.errorPower = cancelling ? 1000.0f : 200000.0f;
}

// Tap j holds j + 1, so a value names the index it came from, and a zero can only mean a blank or
// vacated place.
void FillDistinct(float* taps)
{
    for (int j = 0; j < kTaps; ++j)
        taps[j] = static_cast<float>(j + 1);
}

// Copies the taps into a vector so that EXPECT_EQ compares the values; two raw pointers would be
// compared as addresses.
std::vector<float> Taps(const float* taps) { return std::vector<float>(taps, taps + kTaps); }

}  // namespace

// Walks one core through five consecutive sub-blocks, because crossfadePos must carry over from
// one to the next. Sub-block n writes its 16 output samples from cancelledBlock[16 * n].
TEST(FilterSafeguard, CrossfadeTakesThirtyTwoSamplesEachWay)
{
    auto core = MakeCore();
    const float err = 1000.0f;
    const int16_t nearSample = -3000;
    for (float& e : core->errorBlock)
        e = err;
    for (int16_t& s : core->nearSubBlock)
        s = nearSample;
    // Expected output at crossfade position p, from pure error at 0 to pure near end at 32. With
    // 1000 and -3000, mix(1) is (31000 - 3000) / 32 = 875 and mix(16) is -1000. The sum is formed
    // in double and rounded to float once, since the comparisons are exact.
    auto mix = [&](int p) { return static_cast<float>(((32 - p) * static_cast<double>(err) + p * nearSample) * 0.03125); };

    SetCancelling(*core, true);
    EnterSubBlock(*core, 0);
    RunSafeguard(*core);
    EXPECT_EQ(core->cancelledBlock[0], err);
    EXPECT_EQ(core->safeguard.crossfadePos, 0);

    SetCancelling(*core, false);
    EnterSubBlock(*core, 1);
    RunSafeguard(*core);
    EXPECT_EQ(core->safeguard.errorBelowNear, 0);
    EXPECT_EQ(core->cancelledBlock[16], mix(1));  // (31 x error + near) / 32
    // The position advances before each sample is mixed, so sample i uses i + 1 and the sub-block
    // ends at 16.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(core->cancelledBlock[16 + i], mix(i + 1));
    EXPECT_EQ(core->safeguard.crossfadePos, 16);
    EnterSubBlock(*core, 2);
    RunSafeguard(*core);
    EXPECT_EQ(core->cancelledBlock[47], static_cast<float>(nearSample));  // the 32nd sample is pure near end
    EXPECT_EQ(core->safeguard.crossfadePos, 32);
    // A further sub-block at the end of the fade must hold position 32 and not run past it.
    EnterSubBlock(*core, 3);
    RunSafeguard(*core);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(core->cancelledBlock[48 + i], static_cast<float>(nearSample));

    // Back toward the error signal, from the position just left.
    SetCancelling(*core, true);
    EnterSubBlock(*core, 4);
    RunSafeguard(*core);
    // Going back, the position also steps before mixing: 32 becomes 31 for the first sample and 16
    // for the last, with no jump in the output.
    EXPECT_EQ(core->cancelledBlock[64], mix(31));
    EXPECT_EQ(core->safeguard.crossfadePos, 16);
    EXPECT_EQ(core->cancelledBlock[79], mix(16));
}

TEST(FilterSafeguard, CancellationNeedsANearEndAboveItsFloor)
{
    struct Case { float nearPower, errorPower, nearFloor; uint8_t below; };
    // The first three cases are a clear pass, a near end no higher than its floor, and an error
    // equal to the near end. The last two have a near end below its floor: 3e6 still passes, so a
    // high enough absolute power is accepted too, while 2605400 does not reach that level.
    for (const Case c : {Case{5000, 100, 1000, 1}, {1000, 100, 1000, 0}, {5000, 5000, 1000, 0},
                         {3e6f, 100, 5e6f, 1}, {2605400, 100, 5e6f, 0}}) {
        SCOPED_TRACE(testing::Message() << c.nearPower << " " << c.errorPower << " " << c.nearFloor);
        auto core = MakeCore();
        core->levelTrackers.nearPower = c.nearPower;
        core->levelTrackers.errorPower = c.errorPower;
        core->levelTrackers.nearNoiseFloor = c.nearFloor;
        EnterSubBlock(*core, 0);
        RunSafeguard(*core);
        EXPECT_EQ(core->safeguard.errorBelowNear, c.below);
    }
}

TEST(FilterSafeguard, ConvergedRunBacksUpTheTaps)
{
    struct Case { int16_t rate; int32_t run; };
    // The run needed doubles with the sample rate, 100 sub-blocks at 8000 and 200 at 16000.
    for (const Case c : {Case{8000, 100}, {16000, 200}}) {
        SCOPED_TRACE(c.rate);
        auto core = MakeCore(c.rate);
        FillDistinct(core->filter.taps);
        core->filter.farDelay = 321;
        core->levelTrackers.nearNoiseFloor = 1000.0f;
        core->levelTrackers.nearPower = 10000.0f;
        // Twice 4999 is 9998, just under the near-end power of 10000, so each adapting call
        // lengthens the run.
        core->levelTrackers.errorPower = 4999.0f;  // 2 x Pe < Pn
        EnterSubBlock(*core, 0);
        // Starting at 1 makes c.run - 1 calls, one short of the backup; the backup taps must still
        // be blank then.
        for (int sb = 1; sb < c.run; ++sb)
            RunSafeguard(*core);
        EXPECT_EQ(core->safeguard.convergedRun, c.run - 1);
        EXPECT_EQ(core->filter.backupTaps[5], 0.0f);
        // Not adapting: the run holds.
        core->control.adaptEnabled = 0;
        RunSafeguard(*core);
        EXPECT_EQ(core->safeguard.convergedRun, c.run - 1);
        core->control.adaptEnabled = 1;
        // This call completes the run: the live taps are copied, farDelay is stored with them as
        // backupDelay, and the run starts again from 0.
        RunSafeguard(*core);
        EXPECT_EQ(core->safeguard.convergedRun, 0);
        EXPECT_EQ(Taps(core->filter.backupTaps), Taps(core->filter.taps));
        EXPECT_EQ(core->safeguard.backupDelay, 321);
        // Half the near-end power or more breaks the run.
        RunSafeguard(*core);
        // The call just above has raised the run to 1, so the 0 expected next shows a reset. Twice
        // 5000 equals the near-end power, and equality already breaks the run.
        core->levelTrackers.errorPower = 5000.0f;
        RunSafeguard(*core);
        EXPECT_EQ(core->safeguard.convergedRun, 0);
    }
}

TEST(FilterSafeguard, RealignmentShiftsTheBackupWithTheDelay)
{
    struct Case { int32_t from, to; };
    // Covers small shifts both ways, no shift, and the limits. A difference of 511 leaves one tap:
    // 0 to 511 puts the old last tap, value 512, at index 0, and 511 to 0 puts the old first tap
    // at index 511. From 512 on, in either direction, nothing survives.
    for (const Case c : {Case{100, 110}, {110, 100}, {0, 0}, {0, 511}, {511, 0}, {0, 512}, {10, 610}, {700, 100}}) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        auto core = MakeCore();
        FillDistinct(core->filter.backupTaps);
        FillDistinct(core->filter.taps);
        core->safeguard.backupDelay = c.from;
        core->filter.farDelay = c.to;
        core->safeguard.realignRequest = 1;
        EnterSubBlock(*core, 0);
        RunSafeguard(*core);

        const int d = c.to - c.from;
        for (int j = 0; j < kTaps; ++j) {
            // For 100 to 110, d is 10: index 0 receives the old tap 10, value 11, and the last ten
            // become zero. For 110 to 100 the first ten become zero and index 10 receives the
            // value 1.
            const int source = j + d;  // the tap that lands at j
            const float expected = (d >= 512 || d <= -512 || source < 0 || source >= kTaps) ? 0.0f : source + 1.0f;
            ASSERT_EQ(core->filter.backupTaps[j], expected) << j;
        }
        EXPECT_EQ(core->safeguard.realignRequest, 0);
        EXPECT_EQ(core->safeguard.backupDelay, c.to);
        EXPECT_EQ(core->filter.taps[0], 1.0f);  // the live taps re-adapt on their own
    }
}

// With the run at 99, one more converged sub-block triggers a backup while a realignment from 100
// to 110 is pending. The fresh copy already belongs to delay 110, so shifting it by ten as well
// would misplace it; the exact match with the live taps rules that out.
TEST(FilterSafeguard, BackupInTheSameSubBlockEndsThePendingRealignment)
{
    auto core = MakeCore();
    FillDistinct(core->filter.taps);
    core->safeguard.convergedRun = 99;
    core->levelTrackers.nearNoiseFloor = 1000.0f;
    core->levelTrackers.nearPower = 10000.0f;
    core->levelTrackers.errorPower = 100.0f;
    core->safeguard.backupDelay = 100;
    core->filter.farDelay = 110;
    core->safeguard.realignRequest = 1;
    EnterSubBlock(*core, 0);
    RunSafeguard(*core);
    EXPECT_EQ(Taps(core->filter.backupTaps), Taps(core->filter.taps));
    EXPECT_EQ(core->safeguard.realignRequest, 0);
    EXPECT_EQ(core->safeguard.backupDelay, 110);
}

TEST(FilterSafeguard, PeakThresholdFollowsItsThreePhases)
{
    struct Floors { float far, near, factor; };
    // Before the filter has matured, the ratio of near to far noise floor picks the factor. Above
    // 4 it is 10, and exactly 4 still gives 4; the lower limit lies between 1.2589 and 1.26, below
    // which the factor is 0.5.
    for (const Floors f : {Floors{100, 401, 10}, {100, 400, 4}, {100, 126, 4}, {100, 125.89f, 0.5f}, {100, 50, 0.5f}}) {
        SCOPED_TRACE(testing::Message() << f.far << " " << f.near);
        auto core = MakeCore();
        core->levelTrackers.farNoiseFloor = f.far;
        core->levelTrackers.nearNoiseFloor = f.near;
        EnterSubBlock(*core, 0);
        RunSafeguard(*core);
        EXPECT_EQ(core->peak.thresholdFactor, f.factor);
    }

    for (int16_t rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        auto core = MakeCore(rate);
        const int32_t rf = core->rateFactor;
        const float fe = 0.3f;
        core->levelTrackers.filterEnergy = fe;
        // With a filter energy of 0.3 the two factors are about 1.5 and 30. The products are
        // formed in double and then narrowed, because the test compares them exactly.
        const float low = static_cast<float>(static_cast<double>(fe) * 5.0119f);
        const float high = static_cast<float>(static_cast<double>(fe) * 100.0);
        // One above 1600, so the factor now follows the filter energy and the cycle of low and
        // high phases runs.
        core->control.adaptCount = 1601;
        EnterSubBlock(*core, 0);
        std::vector<int> highRuns;
        int firstHigh = -1, run = 0;
        for (int sb = 0; sb < 3 * 1100 * rf; ++sb) {
            RunSafeguard(*core);
            if (core->peak.thresholdFactor == high) {
                if (firstHigh < 0)
                    firstHigh = sb;
                ++run;
            } else {
                ASSERT_EQ(core->peak.thresholdFactor, low);
                // A high run is recorded only once a low factor follows it, so a run cut off by
                // the end of the loop is not measured.
                if (run > 0)
                    highRuns.push_back(run);
                run = 0;
            }
        }
        EXPECT_EQ(firstHigh, 1000 * rf);
        ASSERT_GE(highRuns.size(), 2u);
        // That is 101 sub-blocks for a rate factor of 1 and 200 for 2.
        EXPECT_EQ(highRuns[0], 99 * rf + 2);
        EXPECT_EQ(highRuns[1], 99 * rf + 2);
        EXPECT_EQ(core->peak.thresholdMatured, 1);

        // After a restore the count is below 1600 again: the low factor, the cycle paused.
        const int32_t cycle = core->peak.thresholdCycle;
        // Since thresholdMatured is already set, the low count does not bring back the factors
        // chosen from the noise floors.
        core->control.adaptCount = 0;
        RunSafeguard(*core);
        EXPECT_EQ(core->peak.thresholdFactor, low);
        EXPECT_EQ(core->peak.thresholdCycle, cycle);
    }
}

TEST(FilterSafeguard, WeakDivergenceTriggersAfterMoreThan300SubBlocksPerRate)
{
    struct Case { int16_t rate; int32_t adaptCount; bool restores; };
    // An adaptation count of 480 is too low for a restore, and 481 is enough at 8000.
    for (const Case c : {Case{8000, 481, true}, {8000, 480, false}, {16000, 1000, true}, {16000, 480, false}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " count " << c.adaptCount);
        auto core = MakeCore(c.rate);
        const int32_t limit = 300 * core->rateFactor;
        FillDistinct(core->filter.taps);
        core->control.adaptEnabled = 0;  // keeps the strong test out
        core->control.adaptCount = c.adaptCount;
        core->levelTrackers.nearNoiseFloor = 1000.0f;
        core->levelTrackers.nearPower = 1000.0f;
        core->levelTrackers.errorPower = 3000.5f;  // above 3 x Pn
        EnterSubBlock(*core, 0);
        for (int sb = 0; sb < limit; ++sb)
            ASSERT_FALSE(RunDivergenceWatch(*core, NothingHeld()));
        EXPECT_EQ(core->safeguard.divergeRunWeak, limit);
        EXPECT_EQ(core->filter.taps[0], 1.0f);
        // The run stands exactly at the limit, and this call takes it past. The run is cleared
        // either way; with too low a count the taps and adaptCount stay as they were. The backup
        // of this core is blank, so restored taps read 0.
        EXPECT_EQ(RunDivergenceWatch(*core, NothingHeld()), c.restores);  // it says when it restored the taps
        EXPECT_EQ(core->safeguard.divergeRunWeak, 0);
        EXPECT_EQ(core->filter.taps[0], c.restores ? 0.0f : 1.0f);
        EXPECT_EQ(core->control.adaptCount, c.restores ? 0 : c.adaptCount);
    }
    // Exactly three times the near-end power is not divergence.
    auto core = MakeCore();
    core->levelTrackers.nearPower = 1000.0f;
    core->levelTrackers.errorPower = 3000.0f;
    // Starts from a nonzero run, so the 0 afterwards proves that the call cleared it.
    core->safeguard.divergeRunWeak = 5;
    RunDivergenceWatch(*core, NothingHeld());
    EXPECT_EQ(core->safeguard.divergeRunWeak, 0);
}

TEST(FilterSafeguard, StrongDivergenceNeedsAdaptingAndAnAudibleNearEnd)
{
    struct Case { uint8_t adapting; float nearPower, nearFloor; bool counts; };
    // The cases are adapting with a near end five times its floor, the same without adapting, a
    // near end only twice its floor, and one below its floor but loud enough in absolute power to
    // count.
    for (const Case c : {Case{1, 5000, 1000, true}, {0, 5000, 1000, false}, {1, 2000, 1000, false},
                         {1, 2605401, 3e6f, true}}) {
        SCOPED_TRACE(testing::Message() << int(c.adapting) << " " << c.nearPower << " " << c.nearFloor);
        auto core = MakeCore();
        FillDistinct(core->filter.taps);
        core->control.adaptEnabled = c.adapting;
        core->control.adaptCount = 1000;
        core->levelTrackers.nearPower = c.nearPower;
        core->levelTrackers.nearNoiseFloor = c.nearFloor;
        core->levelTrackers.errorPower = 31.0f * c.nearPower;
        for (int sb = 0; sb < 10; ++sb)
            RunDivergenceWatch(*core, NothingHeld());
        EXPECT_EQ(core->safeguard.divergeRunStrong, c.counts ? 10 : 0);
        // Ten counted sub-blocks do not restore yet; the eleventh does.
        RunDivergenceWatch(*core, NothingHeld());
        EXPECT_EQ(core->filter.taps[0], c.counts ? 0.0f : 1.0f);
        EXPECT_EQ(core->safeguard.divergeRunWeak, 11);  // counted alongside, whatever the strong test does
    }
}

TEST(FilterSafeguard, RestoreReturnsToTheBackupWithAFreshStart)
{
    auto core = MakeCore();
    // The squares of 1 to 512 sum to 44870400, yet the smoothing expected below takes in 30, so
    // the tap energy enters it limited.
    FillDistinct(core->filter.backupTaps);
    for (float& t : core->filter.taps)
        t = -7.0f;
    for (int m = 0; m < kFarHistoryLength; ++m)
        FarHistory16(core->filter)[m] = 100;
    EnterSubBlock(*core, 2);
    // The fields below start from values that differ from what a reset would leave. The checks can
    // thus tell the cleared ones from those a restore must keep: highErrorRun, stepHoldFactor, the
    // threshold cycle and its matured flag, and backupDelay.
    core->mix.weight = 0.7f;
    core->control.adaptCount = 5000;
    core->control.adaptEnabled = 0;
    core->safeguard.errorBelowNear = 0;
    core->safeguard.convergedRun = 40;
    core->peak.doubleTalk = 1;
    core->peak.doubleTalkHold = 3;
    core->safeguard.crossfadePos = 20;
    core->control.lowErrorRun = 4;
    core->control.midErrorRun = 5;
    core->control.highErrorRun = 6;
    core->control.stepHoldFactor = 2;
    core->filter.stepSize = 0.125f;
    core->filter.windowEnergy = 1.0f;
    core->peak.thresholdMatured = 1;
    core->peak.thresholdCycle = 77;
    core->safeguard.backupDelay = 12;
    core->blockCount = 600;
    // Saved beforehand, because the restore itself moves this average on by one step.
    const float farSmoothed = core->levelTrackers.farEnergySmoothed;

    RestoreFilter(*core, NothingHeld());
    EXPECT_EQ(Taps(core->filter.taps), Taps(core->filter.backupTaps));
    EXPECT_EQ(core->filter.stepSize, 1.0f);
    EXPECT_EQ(core->mix.weight, 0.0f);
    EXPECT_EQ(core->control.adaptCount, 0);
    EXPECT_EQ(core->control.adaptEnabled, 1);
    EXPECT_EQ(core->safeguard.errorBelowNear, 1);
    EXPECT_EQ(core->safeguard.convergedRun, 0);
    EXPECT_EQ(core->peak.doubleTalk, 0);
    EXPECT_EQ(core->peak.doubleTalkHold, 0);
    EXPECT_EQ(core->safeguard.crossfadePos, 0);
    EXPECT_EQ(core->control.lowErrorRun, 0);
    EXPECT_EQ(core->control.midErrorRun, 0);
    EXPECT_EQ(core->control.highErrorRun, 6);
    EXPECT_EQ(core->control.stepHoldFactor, 2);
    EXPECT_EQ(core->peak.thresholdMatured, 1);
    EXPECT_EQ(core->peak.thresholdCycle, 77);
    EXPECT_EQ(core->safeguard.backupDelay, 12);
    // One more smoothing step each for the tap energy (of the restored taps) and the far-end window.
    EXPECT_EQ(core->levelTrackers.filterEnergy, static_cast<float>(0.01f * static_cast<double>(0.999f) + 30.0 * 0.001f));
    // The energy is summed afresh over 527 history entries of 100, giving 5270000, and replaces
    // the 1.0 set above.
    EXPECT_EQ(core->filter.windowEnergy, 527.0f * 100 * 100);
    const double a = core->levelTrackers.farEnergySmoothing;
    EXPECT_EQ(core->levelTrackers.farEnergySmoothed, static_cast<float>((1 - a) * farSmoothed + 5270000.0 * a));
}

TEST(FilterSafeguard, CloseTriggersRaiseTheResetRequestInsteadOfRestoring)
{
    struct Case { int32_t closeCount, mark, adaptCount; bool resets; int32_t countAfter; };
    // Closeness is the adaptation count less the mark. A close trigger adds to closeTriggerCount,
    // and one that is not close sets it back to 0.
    const Case cases[] = {
        {959, 495, 500, true, 0},     // 5 after the mark: close, the 960th
        {958, 495, 500, false, 959},  // close, not yet enough
        {959, 480, 500, false, 0},    // 20 after the mark is not close
        {959, 600, 500, false, 0},    // a mark above the count is taken as 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.closeCount << " mark " << c.mark);
        auto core = MakeCore();
        FillDistinct(core->filter.taps);
        core->control.adaptCount = c.adaptCount;
        core->safeguard.closeTriggerCount = c.closeCount;
        core->safeguard.safeguardMark = c.mark;
        // Puts the weak run at its limit, so the single call below triggers.
        core->safeguard.divergeRunWeak = 300;
        core->levelTrackers.nearPower = 1000.0f;
        core->levelTrackers.errorPower = 5000.0f;
        EXPECT_EQ(RunDivergenceWatch(*core, NothingHeld()), !c.resets);  // a reset request leaves the taps alone
        EXPECT_EQ(core->safeguard.resetRequest, c.resets ? 1 : 0);
        EXPECT_EQ(core->safeguard.closeTriggerCount, c.countAfter);
        EXPECT_EQ(core->filter.taps[0], c.resets ? 1.0f : 0.0f);
        // A reset request records the current count, 500, as the new mark; after a restore, which
        // clears adaptCount, the mark is 0.
        EXPECT_EQ(core->safeguard.safeguardMark, c.resets ? c.adaptCount : 0);
    }
}
