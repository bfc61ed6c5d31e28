/*
 * Drives the adaptation stage one sub-block at a time and checks the far-end window energy, the
 * gate that decides whether the filter adapts, the step size chosen from the error level, and the
 * smoothed tap energy. The tests set the few levels they need on a fresh CoreState and call the
 * update functions directly. Where the window energy is measured, EnterSubBlock comes first,
 * because UpdateFarWindowEnergy is handed the sub-block's end; its result, windowEnergy, is what
 * UpdateAdaptation weighs against its threshold. The step tests write windowEnergy by hand
 * instead. Many results are compared for exact float equality, so the order and precision of the
 * arithmetic are held fixed too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/adaptation_control.h"
#include "support/core_test_support.h"
#include "dsp/block_stats.h"
#include "support/fresh_scratch.h"

namespace {

// A core in which the gate opens exactly when windowEnergy / 512 + 15 reaches 2605.4f: far-end floor
// and long-term level low, so E = 2605.4f governs.
std::unique_ptr<CoreState> GateCore()
{
    auto core = MakeCore();
    // With both levels at zero the only bar left is 2605.4f, so the gate opens at a window energy
    // of about (2605.4 - 15) x 512 = 1.326 million.
    core->levelTrackers.farNoiseFloor = 0.0f;
    core->levelTrackers.farEnergySmoothed = 0.0f;
    return core;
}

// 1e8 / 512 + 15 is about 195 thousand, against the 2605.4 that GateCore asks for.
constexpr float kLoudWindow = 1e8f;  // far above every threshold below

// Error power relative to the near-end floor for the step-size rule: below, within 4 dB, above.
void SetErrorRegion(CoreState& core, char region)
{
    // Against this floor of 1000 the three powers are ratios of 0.9, 2 and 5. A span of 4 dB is a
    // ratio of about 2.51, so 2000 (3 dB) falls in the middle region and 5000 (7 dB) above it.
    core.levelTrackers.nearNoiseFloor = 1000.0f;
    core.levelTrackers.errorPower = region == 'l' ? 900.0f : region == 'm' ? 2000.0f : 5000.0f;
}

}  // namespace

TEST(AdaptationControl, WindowCoversTheDelayedSubBlockAndTheTapSpan)
{
    struct Case { int32_t farDelay, subBlock; };
    // These cover the window's extremes: sub-block 4 without delay starts at entry 0, while a
    // delay of 2048 in sub-block 0 starts at 2112 and ends at entry 2638.
    for (const Case c : {Case{0, 4}, {0, 0}, {100, 2}, {2048, 0}}) {
        SCOPED_TRACE(testing::Message() << "delay " << c.farDelay << " sub-block " << c.subBlock);
        auto core = MakeCore();
        AdaptiveFilter& f = core->filter;
        // The squares repeat every 7 entries and add up to 140 per period. As 527 is 75 periods
        // and 2 entries, the sum depends on where the window starts: 10505 from entry 0 but 10513
        // from entry 64. A window off by one entry therefore gives a different sum.
        for (int m = 0; m < kFarHistoryLength; ++m)
            FarHistory16(f)[m] = static_cast<int16_t>(m % 7 + 1);
        f.farDelay = c.farDelay;
        EnterSubBlock(*core, c.subBlock);
        // Later sub-blocks start 16 entries nearer to the newest sample. The length of 527 is the
        // 512 taps plus the 15 further entries that the 16 samples of a sub-block reach between
        // them.
        const int w = c.farDelay + 64 - 16 * c.subBlock;
        double expected = 0.0;
        for (int m = w; m < w + 527; ++m)
            expected += FarHistory16(f)[m] * FarHistory16(f)[m];
        UpdateFarWindowEnergy(core->blockCount, core->subBlockEnd, core->filter, core->levelTrackers, NothingHeld());
        EXPECT_EQ(f.windowEnergy, static_cast<float>(expected));
    }
    // Sub-block 4 with no delay starts at the newest sample; samples beyond the window do not count.
    auto core = MakeCore();
    FarHistory16(core->filter)[0] = 3;
    FarHistory16(core->filter)[526] = 4;
    // Entry 526 is the last one inside, so the sum is 9 + 16 = 25; counting entry 527 as well
    // would add a million.
    FarHistory16(core->filter)[527] = 1000;
    EnterSubBlock(*core, 4);
    UpdateFarWindowEnergy(core->blockCount, core->subBlockEnd, core->filter, core->levelTrackers, NothingHeld());
    EXPECT_EQ(core->filter.windowEnergy, 25.0f);
}

// The sum carried through a block's sub-blocks is the window summed again, also when the delay moves
// in the middle of the block (the window then is not the last one moved on, and is summed afresh).
TEST(AdaptationControl, CarriedWindowSumIsTheWindowSummedAgain)
{
    std::mt19937 rng(527);
    for (const bool delayMoves : {false, true}) {
        SCOPED_TRACE(delayMoves);
        auto core = MakeCore();
        AdaptiveFilter& f = core->filter;
        for (int m = 0; m < kFarHistoryLength; ++m)
            FarHistory16(f)[m] = static_cast<int16_t>(rng());  // squares up to 2^30: large sums
        // With this delay the window starts at 264, 248, 232, 216 and 200 in turn, so each
        // sub-block can drop 16 old entries and take in 16 new ones.
        f.farDelay = 200;
        BlockScratch carried;
        for (int sb = 0; sb < 5; ++sb) {
            // The start now goes from 232 to 200 instead of 216. That is a move of 32 entries,
            // which a carry of 16 would get wrong. The next sub-block starts at 184, one regular
            // move on.
            if (delayMoves && sb == 3)
                f.farDelay = 184;
            EnterSubBlock(*core, sb);
            UpdateFarWindowEnergy(core->blockCount, core->subBlockEnd, core->filter, core->levelTrackers, carried);
            const float withCarry = f.windowEnergy;
            // The same window is measured again without the carried scratch. This call overwrites
            // windowEnergy, which is why the carried result was copied out first.
            UpdateFarWindowEnergy(core->blockCount, core->subBlockEnd, core->filter, core->levelTrackers,
                                  NothingHeld());
            ASSERT_EQ(withCarry, f.windowEnergy) << sb;
        }
    }
}

TEST(AdaptationControl, FarEnergySmoothingIsFastForTheFirst500Blocks)
{
    struct Case { int32_t rate, blockCount; double a; };
    // Block 499 is the last with the fast weight and block 500 the first with the slow one. The
    // slow weight is halved at 16000, while the fast one is the same at both rates.
    for (const Case c : {Case{8000, 1, 0.01f}, {8000, 499, 0.01f}, {8000, 500, 0.00024f}, {16000, 499, 0.01f},
                         {16000, 500, static_cast<float>(0.00024f / 2)}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " block " << c.blockCount);
        auto core = MakeCore(static_cast<int16_t>(c.rate));
        FarHistory16(core->filter)[10] = 300;
        core->blockCount = c.blockCount;
        core->levelTrackers.farEnergySmoothed = 2605.4f;
        EnterSubBlock(*core, 4);
        UpdateFarWindowEnergy(core->blockCount, core->subBlockEnd, core->filter, core->levelTrackers, NothingHeld());
        // The two phases form the kept share differently, and exact equality depends on it: the
        // fast one uses the float 0.99f widened to double, the slow one subtracts the weight from
        // 1 in double. For 8000 at block 499 the result is about 0.99 x 2605.4 + 900 = 3479.3, and
        // at block 500 about 2604.8 + 21.6 = 2626.4.
        const double keep = c.blockCount < 500 ? static_cast<double>(0.99f) : 1.0 - c.a;
        EXPECT_EQ(core->levelTrackers.farEnergySmoothed, static_cast<float>(keep * 2605.4f + 90000.0 * c.a));
    }
}

TEST(AdaptationControl, SilentFarEndNeverAdapts)
{
    for (float farFloor : {0.0f, 2605.4f, 1e6f}) {
        SCOPED_TRACE(farFloor);
        auto core = MakeCore();
        core->levelTrackers.farNoiseFloor = farFloor;
        core->levelTrackers.farEnergySmoothed = 0.0f;
        // A large filter energy and a cancelled floor of zero make the other threshold terms as
        // low as they get. What keeps the gate shut is the lower limit of 2605.4, since a silent
        // window only reaches 0 / 512 + 15 = 15.
        core->levelTrackers.filterEnergy = 30.0f;
        core->levelTrackers.cancelledNoiseFloor = 0.0f;
        for (int sb = 0; sb < 2000; ++sb) {
            EnterSubBlock(*core, sb % 5);
            UpdateFarWindowEnergy(core->blockCount, core->subBlockEnd, core->filter, core->levelTrackers,
                                  NothingHeld());
            UpdateAdaptation(core->peak.doubleTalk, 1, core->levelTrackers, core->filter, core->control);
            ASSERT_EQ(core->control.adaptEnabled, 0);
        }
        EXPECT_EQ(core->control.adaptCount, 0);
        EXPECT_EQ(core->filter.windowEnergy, 0.0f);
    }
}

TEST(AdaptationControl, GateThresholdAdmitsEqualityAndFollowsItsGoverningTerm)
{
    // Window energy that puts H exactly at G, for G set by E, A, D or a raised far-end floor.
    struct Case { const char* name; float farFloor, farSmoothed, filterEnergy, cancelledFloor; double g; };
    // The expected values follow from the larger of E and the smaller of A and D. In the third row
    // A is 5000 + 15, far below D at about 13 million. In the fourth A is near 1.95 million, so D
    // decides: the cancelled floor of 1e6 counts as only 26054, and 5 x 26054 / 10 = 13027. The
    // last row stays under that cap with 5 x 1000 / 0.5 = 10000.
    const Case cases[] = {
        {"E = 2605.4f", 0.0f, 0.0f, 0.01f, 260540.0f, static_cast<double>(2605.4f)},
        {"E = 10 x far floor", 1000.0f, 0.0f, 0.01f, 260540.0f, 10000.0},
        {"A, the long-term level", 0.0f, 5000.0f * 512, 0.01f, 260540.0f, 5015.0},
        {"D, 5 x capped cancelled floor / filter energy", 0.0f, 1e9f, 10.0f, 1e6f, 13027.0},
        {"D with the cancelled floor below the cap", 0.0f, 1e9f, 0.5f, 1000.0f, 10000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto core = MakeCore();
        LevelTrackers& lv = core->levelTrackers;
        lv.farNoiseFloor = c.farFloor;
        lv.farEnergySmoothed = c.farSmoothed;
        lv.filterEnergy = c.filterEnergy;
        lv.cancelledNoiseFloor = c.cancelledFloor;
        const float atThreshold = static_cast<float>((c.g - 15.0) * 512.0);
        // This makes sure that turning the threshold into a float energy lost nothing; otherwise
        // the equality case below would not test equality.
        ASSERT_EQ(atThreshold / 512.0 + 16 - 1, c.g);

        core->filter.windowEnergy = atThreshold;
        UpdateAdaptation(core->peak.doubleTalk, 1, core->levelTrackers, core->filter, core->control);
        EXPECT_EQ(core->control.adaptEnabled, 1);
        // The next smaller float must already close the gate, which tells "at least" from "greater
        // than". The count stays at 1 because a closed gate does not add to it.
        core->filter.windowEnergy = std::nextafter(atThreshold, 0.0f);
        UpdateAdaptation(core->peak.doubleTalk, 1, core->levelTrackers, core->filter, core->control);
        EXPECT_EQ(core->control.adaptEnabled, 0);
        EXPECT_EQ(core->control.adaptCount, 1);
    }
}

TEST(AdaptationControl, TagZeroAndPeakDoubleTalkVeto)
{
    struct Case { int16_t tag, peak; uint8_t adapts; };
    // Either veto is enough alone, and a tag of 2 adapts just as 1 does: only zero blocks.
    for (const Case c : {Case{1, 0, 1}, {0, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 1}}) {
        SCOPED_TRACE(testing::Message() << "tag " << c.tag << " peak " << c.peak);
        auto core = GateCore();
        core->filter.windowEnergy = kLoudWindow;
        core->peak.doubleTalk = c.peak;
        UpdateAdaptation(core->peak.doubleTalk, c.tag, core->levelTrackers, core->filter, core->control);
        EXPECT_EQ(core->control.adaptEnabled, c.adapts);
        EXPECT_EQ(core->control.adaptCount, c.adapts);
        EXPECT_EQ(core->filter.stepSize, 1.0f);  // the step rule waits for 1600 adapting sub-blocks
    }
}

TEST(AdaptationControl, StepRuleStartsWhenTheCountPasses1600)
{
    auto core = GateCore();
    core->filter.windowEnergy = kLoudWindow;
    SetErrorRegion(*core, 'l');
    for (int sb = 0; sb < 1600; ++sb)
        UpdateAdaptation(core->peak.doubleTalk, 1, core->levelTrackers, core->filter, core->control);
    EXPECT_EQ(core->control.adaptCount, 1600);
    // The rule needs a count above 1600, so the 1600th adapting sub-block does not yet enter a
    // run.
    EXPECT_EQ(core->control.lowErrorRun, 0);
    EXPECT_EQ(core->filter.stepSize, 1.0f);
    // Tag 0 at the boundary is not yet a quarter step.
    UpdateAdaptation(core->peak.doubleTalk, 0, core->levelTrackers, core->filter, core->control);
    EXPECT_EQ(core->filter.stepSize, 1.0f);

    // The first of these calls raises the count to 1601 and already counts towards the run, so ten
    // calls give a run of exactly 10. The step changes only when the run exceeds 10, at the
    // eleventh call, which also sets the run back to zero.
    for (int sb = 0; sb < 10; ++sb)
        UpdateAdaptation(core->peak.doubleTalk, 1, core->levelTrackers, core->filter, core->control);
    EXPECT_EQ(core->control.lowErrorRun, 10);
    EXPECT_EQ(core->filter.stepSize, 1.0f);
    UpdateAdaptation(core->peak.doubleTalk, 1, core->levelTrackers, core->filter, core->control);
    EXPECT_EQ(core->filter.stepSize, 0.125f);
    EXPECT_EQ(core->control.lowErrorRun, 0);
}

TEST(AdaptationControl, StepFollowsTheErrorRegionAfterElevenSubBlocks)
{
    struct Case { char region; float step; };
    for (const Case c : {Case{'l', 0.125f}, {'m', 0.5f}, {'h', 1.0f}}) {
        SCOPED_TRACE(c.region);
        auto core = GateCore();
        core->filter.windowEnergy = kLoudWindow;
        core->control.adaptCount = 2000;
        // None of the three regions yields a quarter, so a step that is still 0.25 shows that the
        // rule has not acted yet.
        core->filter.stepSize = 0.25f;
        SetErrorRegion(*core, c.region);
        for (int sb = 0; sb < 10; ++sb)
            UpdateAdaptation(core->peak.doubleTalk, 1, core->levelTrackers, core->filter, core->control);
        EXPECT_EQ(core->filter.stepSize, 0.25f);
        UpdateAdaptation(core->peak.doubleTalk, 1, core->levelTrackers, core->filter, core->control);
        EXPECT_EQ(core->filter.stepSize, c.step);
        EXPECT_EQ(core->control.lowErrorRun + core->control.midErrorRun + core->control.highErrorRun, 0);
    }
    // The floor is never taken below 2.6054: an error power of 2 is then below it.
    auto core = GateCore();
    core->filter.windowEnergy = kLoudWindow;
    core->control.adaptCount = 2000;
    // Taken literally, a floor of zero would put any positive error power in the high region. The
    // lower limit makes 2 count as low, since 2 < 2.6054.
    core->levelTrackers.nearNoiseFloor = 0.0f;
    core->levelTrackers.errorPower = 2.0f;
    UpdateAdaptation(core->peak.doubleTalk, 1, core->levelTrackers, core->filter, core->control);
    EXPECT_EQ(core->control.lowErrorRun, 1);
}

TEST(AdaptationControl, FullStepAfterDoubleTalkNeedsTwentyOneHighErrorSubBlocks)
{
    auto core = GateCore();
    core->filter.windowEnergy = kLoudWindow;
    core->control.adaptCount = 2000;
    SetErrorRegion(*core, 'h');
    // A run already under way must not shorten the wait after double talk, so the check below
    // expects it cleared.
    core->control.highErrorRun = 7;
    core->peak.doubleTalk = 1;
    UpdateAdaptation(core->peak.doubleTalk, 1, core->levelTrackers, core->filter, core->control);
    EXPECT_EQ(core->control.adaptEnabled, 0);
    // The quarter step is set although the gate is closed, so it is already in force when
    // adaptation resumes.
    EXPECT_EQ(core->filter.stepSize, 0.25f);
    EXPECT_EQ(core->control.stepHoldFactor, 2);
    EXPECT_EQ(core->control.highErrorRun, 0);

    core->peak.doubleTalk = 0;
    // The run has to exceed 10 x stepHoldFactor. With the factor at 2, twenty calls are not enough
    // and the twenty-first restores the full step, then puts the factor back to 1.
    for (int sb = 1; sb <= 20; ++sb) {
        UpdateAdaptation(core->peak.doubleTalk, 1, core->levelTrackers, core->filter, core->control);
        ASSERT_EQ(core->filter.stepSize, 0.25f) << sb;
    }
    UpdateAdaptation(core->peak.doubleTalk, 1, core->levelTrackers, core->filter, core->control);
    EXPECT_EQ(core->filter.stepSize, 1.0f);
    EXPECT_EQ(core->control.stepHoldFactor, 1);

    // A tag of 0 alone gives the quarter step with the short hold.
    UpdateAdaptation(core->peak.doubleTalk, 0, core->levelTrackers, core->filter, core->control);
    EXPECT_EQ(core->filter.stepSize, 0.25f);
    EXPECT_EQ(core->control.stepHoldFactor, 1);
    for (int sb = 1; sb <= 10; ++sb)
        UpdateAdaptation(core->peak.doubleTalk, 1, core->levelTrackers, core->filter, core->control);
    EXPECT_EQ(core->filter.stepSize, 0.25f);
    UpdateAdaptation(core->peak.doubleTalk, 1, core->levelTrackers, core->filter, core->control);
    EXPECT_EQ(core->filter.stepSize, 1.0f);
}

TEST(AdaptationControl, FarEndLullKeepsTheStepButBreaksTheRuns)
{
    auto core = GateCore();
    core->control.adaptCount = 2000;
    core->filter.stepSize = 0.5f;
    // A factor of 2 raises the limit to 20, so the ten low-error calls below build a run without
    // changing the step.
    core->control.stepHoldFactor = 2;
    SetErrorRegion(*core, 'l');
    core->filter.windowEnergy = kLoudWindow;
    for (int sb = 0; sb < 10; ++sb)
        UpdateAdaptation(core->peak.doubleTalk, 1, core->levelTrackers, core->filter, core->control);
    EXPECT_EQ(core->control.lowErrorRun, 10);
    // This closes the gate through lack of energy rather than through a veto. Unlike double talk,
    // it leaves step, hold factor and count alone, and only the run has to start again.
    core->filter.windowEnergy = 0.0f;
    UpdateAdaptation(core->peak.doubleTalk, 1, core->levelTrackers, core->filter, core->control);
    EXPECT_EQ(core->control.adaptEnabled, 0);
    EXPECT_EQ(core->control.lowErrorRun, 0);
    EXPECT_EQ(core->filter.stepSize, 0.5f);
    EXPECT_EQ(core->control.stepHoldFactor, 2);
    EXPECT_EQ(core->control.adaptCount, 2010);
}

TEST(AdaptationControl, FilterEnergyStaysWithinItsBounds)
{
    auto core = MakeCore();
    LevelTrackers& lv = core->levelTrackers;
    // One step from 0.01 with taps of energy 1, single-precision weights.
    core->filter.taps[100] = 1.0f;
    UpdateFilterEnergy(core->filter, core->levelTrackers, NothingHeld());
    // The weights are the floats 0.999f and 0.001f widened to double. Double constants would round
    // to another float here, as the next check confirms.
    EXPECT_EQ(lv.filterEnergy, static_cast<float>(0.01f * static_cast<double>(0.999f) + 1.0 * 0.001f));
    EXPECT_NE(lv.filterEnergy, static_cast<float>(static_cast<double>(0.01f) * 0.999 + 1.0 * 0.001));

    for (float& t : core->filter.taps)
        t = 0.0f;
    // An energy of 100 enters the average as 30, so the smoothed value climbs towards 30 without
    // passing it. It can stall just short of that once an increment is under half a float step,
    // hence the check against 29.99.
    core->filter.taps[0] = 10.0f;  // energy 100
    float previous = lv.filterEnergy;
    for (int sb = 0; sb < 20000; ++sb) {
        UpdateFilterEnergy(core->filter, core->levelTrackers, NothingHeld());
        ASSERT_LE(lv.filterEnergy, 30.0f);
        ASSERT_GE(lv.filterEnergy, previous);
        previous = lv.filterEnergy;
    }
    EXPECT_GT(lv.filterEnergy, 29.99f);

    // With all taps zero the energy enters as 0.001 rather than 0, so the value decays to that
    // lower bound and never to zero.
    core->filter.taps[0] = 0.0f;
    for (int sb = 0; sb < 30000; ++sb) {
        UpdateFilterEnergy(core->filter, core->levelTrackers, NothingHeld());
        ASSERT_GE(lv.filterEnergy, 0.001f);
    }
    EXPECT_LT(lv.filterEnergy, 0.00101f);
}

// The smoothed tap energy in its fixed order: the taps' energy summed last tap first, clamped, and
// folded into the previous value.
static float ReferenceFilterEnergy(float previous, const float* taps)
{
    double x = BlockEnergyF(taps, kTaps);
    if (x >= 30.0)
        x = 30.0;
    else if (x <= 0.001f)
        x = 0.001f;
    // Both products and their sum are formed in double, leaving the final cast as the only
    // rounding to float.
    return static_cast<float>(static_cast<double>(previous) * 0.999f + x * 0.001f);
}

// Taps over a wide spread of magnitudes, as an adapted room gives them, scaled to a total energy.
static void RandomTaps(std::mt19937& rng, float* taps, double energy)
{
    std::uniform_real_distribution<double> exponent(-14.0, 0.0), sign(-1.0, 1.0);
    for (int32_t j = 0; j < kTaps; ++j)
        taps[j] = static_cast<float>(std::copysign(std::exp2(exponent(rng)), sign(rng)));
    // Scaling the taps by s scales their energy by s squared, hence the root. Rounding each tap to
    // float leaves the total only close to the requested energy.
    const double scale = std::sqrt(energy / BlockEnergyF(taps, kTaps));
    for (int32_t j = 0; j < kTaps; ++j)
        taps[j] = static_cast<float>(taps[j] * scale);
}

TEST(AdaptationControl, FilterEnergyIsTheOrderedSumsEvenAtRoundingBoundaries)
{
    auto core = MakeCore();
    LevelTrackers& lv = core->levelTrackers;
    std::mt19937 rng(20261222);
    // Energies from 0.0001 to about 40 reach past both clamps, at 0.001 and 30.
    std::uniform_real_distribution<double> logEnergy(-4.0, 1.6);
    int32_t boundaries = 0;
    for (int trial = 0; trial < 400; ++trial) {
        RandomTaps(rng, core->filter.taps, std::pow(10.0, logEnergy(rng)));
        // Walk the previous value up one float at a time: now and then a rounding boundary of the
        // smoothed value falls close to the energy, and the ordered sum must decide.
        float previous = static_cast<float>(std::pow(10.0, logEnergy(rng)) / 30.0);
        for (int step = 0; step < 200; ++step, previous = std::nextafter(previous, 1.0f)) {
            lv.filterEnergy = previous;
            UpdateFilterEnergy(core->filter, core->levelTrackers, NothingHeld());
            ASSERT_EQ(FloatBits(lv.filterEnergy), FloatBits(ReferenceFilterEnergy(previous, core->filter.taps)))
                << "trial " << trial << " step " << step;
            // Counts the steps where shifting the energy by one part in 2^36 either way changes
            // the rounded result. Clamped energies are left out, as small differences between sums
            // do not matter there.
            const double x = BlockEnergyF(core->filter.taps, kTaps);
            const double c = 0.001f, a = static_cast<double>(previous) * 0.999f;
            if (x > 0.001f && x < 30.0 &&
                static_cast<float>(a + x * (1.0 - 0x1p-36) * c) != static_cast<float>(a + x * (1.0 + 0x1p-36) * c))
                ++boundaries;
        }
    }
    EXPECT_GT(boundaries, 0);  // the ordered sum was needed at least once
}

// The band around the interleaved sum must hold the ordered one even where the ordered sum rounds the
// same way at every step: one large tap added first, then 511 squares of three quarters of its ulp.
TEST(AdaptationControl, InterleavedTapEnergyStaysWithinItsBandOfTheOrderedSum)
{
    std::vector<float> taps(kTaps);
    for (const float big : {1.0f, 3.3f, 0.0371f, 5.5e-3f}) {
        const double bigSquare = static_cast<double>(big) * big;
        const double ulp = std::nextafter(bigSquare, 2.0 * bigSquare) - bigSquare;
        taps[kTaps - 1] = big;
        // In the ordered sum each square of 0.75 ulp is rounded up to a whole ulp, so 511
        // additions drift by about 511 x 0.25 = 128 ulps. The band of 2^-42 is at least 1024 ulps
        // wide at this magnitude, which leaves room for that.
        for (int32_t j = 0; j < kTaps - 1; ++j)
            taps[j] = static_cast<float>(std::sqrt(0.75 * ulp));
        const double ordered = BlockEnergyF(taps.data(), kTaps);
        const double interleaved = BlockEnergyFInterleaved(taps.data(), kTaps);
        EXPECT_NE(ordered, interleaved) << big;  // the case does separate them
        EXPECT_LE(std::fabs(ordered - interleaved), 0x1p-42 * interleaved) << big;
    }
}
