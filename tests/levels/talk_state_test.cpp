#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/core_state.h"
#include "levels/level_trackers.h"
#include "levels/talk_state.h"

namespace {

// A core in which no override fires: thresholds T(f) = f x 100 + 3 x 1000, so T(4) = 3400, T(5) = 3500,
// T(1) = 3100 and T(0.5) = 3050; far-end powers far below the loud limit; the near-end floor so high
// that the near end never dominates.
std::unique_ptr<CoreState> MakeCore(int32_t rateFactor)
{
    auto core = std::make_unique<CoreState>();
    std::memset(core.get(), 0, sizeof(CoreState));
    core->rateFactor = rateFactor;
    LevelTrackersInit(rateFactor, core->levelTrackers);
    TalkStateInit(core->talkStateParams, rateFactor);
    LevelTrackers& lv = core->levelTrackers;
    lv.echoEstimatePower = 100.0f;
    lv.cancelledNoiseFloor = 1000.0f;
    lv.farNoiseFloor = 1000.0f;
    lv.cancelledPower = 0.0f;
    return core;
}

// One sub-block; returns the state recorded for it.
int16_t Step(CoreState& core)
{
    UpdateTalkState(core.subBlockIndex, core.filter.farDelay, core.rateFactor, core.levelTrackers,
                    core.talkStateParams);
    const int16_t recorded = core.talkStateParams.talkStateBySubBlock[core.subBlockIndex];
    core.subBlockIndex = (core.subBlockIndex + 1) % 5;
    return recorded;
}

}  // namespace

TEST(TalkState, InitialValuesAtBothRates)
{
    for (int32_t rf : {1, 2}) {
        SCOPED_TRACE(rf);
        TalkStateParams ts;
        std::memset(&ts, 0x33, sizeof ts);
        EXPECT_EQ(TalkStateInit(ts, rf), 0);
        EXPECT_EQ(ts.talkState, NoNearSpeech);
        EXPECT_EQ(ts.transitionRun, 0);
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(ts.suppressBySubBlock[k], 0);
        EXPECT_EQ(ts.suppressHold, 0);
        EXPECT_EQ(ts.suppressHoldLength, 5 * rf);
        EXPECT_EQ(ts.onsetHold, 10 * rf);
        EXPECT_EQ(ts.confirmHold, 50 * rf);
        EXPECT_EQ(ts.releaseHold, 10 * rf);
        EXPECT_EQ(ts.hangoverHold, 50 * rf);
        EXPECT_EQ(ts.onsetFactor, 4.0f);
        EXPECT_EQ(ts.confirmFactor, 5.0f);
        EXPECT_EQ(ts.speechFactor, 1.0f);
        EXPECT_EQ(ts.hangoverFactor, 0.5f);
        EXPECT_EQ(ts.floorFactor, 3.0f);
        EXPECT_EQ(ts.echoLevelLong, 2605.4f);
        EXPECT_EQ(ts.nearLevelLong, 2605.4f);
    }
}

TEST(TalkState, TransitionsFireWhenTheirRunExceedsItsHold)
{
    // A run of `hold` sub-blocks leaves the state alone; the next one moves it.
    struct Case { int32_t rf; int16_t from; float nearPower; int hold; int16_t to; };
    const Case cases[] = {
        {1, NoNearSpeech, 3401.0f, 10, NearOnset},   {2, NoNearSpeech, 3401.0f, 20, NearOnset},
        {1, NearOnset, 3501.0f, 50, NearSpeech},     {2, NearOnset, 3501.0f, 100, NearSpeech},
        {1, NearSpeech, 3100.0f, 10, NearHangover},  {2, NearSpeech, 3100.0f, 20, NearHangover},
        {1, NearHangover, 3050.0f, 50, NoNearSpeech}, {2, NearHangover, 3050.0f, 100, NoNearSpeech},
        // Immediate changes: onset not confirmed (equal to T(5)), hangover interrupted by speech.
        {1, NearOnset, 3500.0f, 0, NoNearSpeech},     {1, NearHangover, 3051.0f, 0, NearSpeech},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rf " << c.rf << " from " << c.from << " near " << c.nearPower);
        auto core = MakeCore(c.rf);
        core->talkStateParams.talkState = c.from;
        core->levelTrackers.nearPower = c.nearPower;
        for (int n = 1; n <= c.hold; ++n) {
            ASSERT_EQ(Step(*core), c.from) << n;
            ASSERT_EQ(core->talkStateParams.transitionRun, n);
        }
        EXPECT_EQ(Step(*core), c.to);
        EXPECT_EQ(core->talkStateParams.talkState, c.to);
        EXPECT_EQ(core->talkStateParams.transitionRun, 0);
    }
}

TEST(TalkState, RunsRestartWhenTheConditionBreaks)
{
    // Ten sub-blocks above the onset threshold then one equal to it: still NoNearSpeech, run 0.
    auto core = MakeCore(1);
    TalkStateParams& ts = core->talkStateParams;
    core->levelTrackers.nearPower = 3401.0f;
    for (int n = 0; n < 10; ++n)
        Step(*core);
    core->levelTrackers.nearPower = 3400.0f;
    EXPECT_EQ(Step(*core), NoNearSpeech);
    EXPECT_EQ(ts.transitionRun, 0);

    // In NearSpeech a sub-block above the speech threshold clears the release run; equality advances it.
    ts.talkState = NearSpeech;
    core->levelTrackers.nearPower = 3100.0f;
    for (int n = 0; n < 7; ++n)
        Step(*core);
    EXPECT_EQ(ts.transitionRun, 7);
    core->levelTrackers.nearPower = 3101.0f;
    EXPECT_EQ(Step(*core), NearSpeech);
    EXPECT_EQ(ts.transitionRun, 0);
}

TEST(TalkState, HighNoiseSetOnlyAboveSeventyTimesTheFarFloor)
{
    struct Case { float cancelledFloor; float speech, hangover, floor; };
    const Case cases[] = {{70000.0f, 1.0f, 0.5f, 3.0f}, {std::nextafter(70000.0f, 1e9f), 3.0f, 1.5f, 10.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cancelledFloor);
        auto core = MakeCore(1);
        core->levelTrackers.cancelledNoiseFloor = c.cancelledFloor;
        Step(*core);
        const TalkStateParams& ts = core->talkStateParams;
        EXPECT_EQ(ts.speechFactor, c.speech);
        EXPECT_EQ(ts.hangoverFactor, c.hangover);
        EXPECT_EQ(ts.floorFactor, c.floor);
        EXPECT_EQ(ts.onsetFactor, 4.0f);
        EXPECT_EQ(ts.confirmFactor, 5.0f);
    }
    // The set is chosen anew: the low set comes back with the floor.
    auto core = MakeCore(1);
    core->levelTrackers.cancelledNoiseFloor = 1e6f;
    Step(*core);
    core->levelTrackers.cancelledNoiseFloor = 1000.0f;
    Step(*core);
    EXPECT_EQ(core->talkStateParams.floorFactor, 3.0f);
}

TEST(TalkState, OverridesComeAfterTheRecordedState)
{
    // NearSpeech held by speech above its threshold; the delayed far-end power at farDelay 200 is entry 12.
    struct Case { float delayedFar, nearPower, nearLevelLong, echoLevelLong; int16_t after; };
    const Case cases[] = {
        {3e7f, 3200.0f, 2605.4f, 2605.4f, NoNearSpeech},      // loud far end forces NoNearSpeech
        {26054000.0f, 3200.0f, 2605.4f, 2605.4f, NearSpeech},  // at the limit: no override
        {3e7f, 3200.0f, 3e6f, 2605.4f, NearSpeech},            // near talker 20 dB above the echo: r = 0
        {3e7f, 3200.0f, 50000.0f, 2605.4f, NoNearSpeech},      // less than 20 dB above: r = 1
        {3e7f, 3200.0f, 2605.4f, 1e5f, NoNearSpeech},          // echo far above the near talker: r = 2
        {3e7f, 4e8f, 2605.4f, 2605.4f, NearSpeech},            // both overrides: the dominant near end wins
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.delayedFar << " near " << c.nearPower << " long " << c.nearLevelLong
                                        << "/" << c.echoLevelLong);
        auto core = MakeCore(1);
        TalkStateParams& ts = core->talkStateParams;
        LevelTrackers& lv = core->levelTrackers;
        ts.talkState = NearSpeech;
        ts.transitionRun = 4;
        ts.nearLevelLong = c.nearLevelLong;
        ts.echoLevelLong = c.echoLevelLong;
        core->filter.farDelay = 200;
        lv.farPowerHistory[12] = c.delayedFar;
        lv.nearPower = c.nearPower;
        lv.nearNoiseFloor = 100.0f;
        EXPECT_EQ(Step(*core), NearSpeech);
        EXPECT_EQ(ts.talkState, c.after);
        EXPECT_EQ(ts.transitionRun, 0);
    }
}

TEST(TalkState, ForcedStateOneShowsInTheRecordFromTheNextSubBlockAndInTheFlagAtOnce)
{
    auto core = MakeCore(1);
    TalkStateParams& ts = core->talkStateParams;
    LevelTrackers& lv = core->levelTrackers;
    ts.talkState = NearSpeech;
    lv.farPowerHistory[0] = 3e7f;
    lv.cancelledPower = 4000.0f;
    lv.echoEstimatePower = 1200.0f;  // the speech threshold is 4200, so the transitions keep NearSpeech
    lv.nearPower = 4300.0f;
    EXPECT_EQ(Step(*core), NearSpeech);
    EXPECT_EQ(ts.talkState, NoNearSpeech);
    EXPECT_EQ(ts.suppressBySubBlock[0], 1);
    EXPECT_EQ(Step(*core), NoNearSpeech);
}

TEST(TalkState, DominantNearEndAgainstTheRecentFarEnd)
{
    // Far-end history all at 10000; near floor 100, so the level bound is 2605.4.
    struct Case { float cancelledFloor, farFloor; double multiplier; };
    const Case cases[] = {{200000.0f, 1000.0f, 1000.0}, {100000.0f, 1000.0f, 100.0}, {10001.0f, 1000.0f, 100.0},
                          {10000.0f, 1000.0f, 10.0},    {10.0f, 2000.0f, 1.0},        {10.0f, 1000.0f, 10.0}};
    for (const Case& c : cases) {
        for (bool above : {false, true}) {
            SCOPED_TRACE(testing::Message() << "floors " << c.cancelledFloor << "/" << c.farFloor << " above "
                                            << above);
            auto core = MakeCore(1);
            LevelTrackers& lv = core->levelTrackers;
            std::fill(lv.farPowerHistory, lv.farPowerHistory + 200, 10000.0f);
            lv.cancelledNoiseFloor = c.cancelledFloor;
            lv.farNoiseFloor = c.farFloor;
            lv.nearNoiseFloor = 100.0f;
            const float limit = static_cast<float>(c.multiplier * 10000.0);
            lv.nearPower = above ? std::nextafter(limit, 1e30f) : limit;
            Step(*core);
            EXPECT_EQ(core->talkStateParams.talkState, above ? NearSpeech : NoNearSpeech);
        }
    }
}

TEST(TalkState, DominantNearEndNeedsItsLevelBound)
{
    // Silent far end: only the bound max(10 x nearNoiseFloor, 2605.4) decides.
    struct Case { float nearFloor, nearPower; int16_t after; };
    const Case cases[] = {{1000.0f, 10000.0f, NoNearSpeech}, {1000.0f, 10000.001f, NearSpeech},
                          {100.0f, 2605.4f, NoNearSpeech},   {100.0f, 2605.5f, NearSpeech}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nearFloor << " " << c.nearPower);
        auto core = MakeCore(1);
        LevelTrackers& lv = core->levelTrackers;
        std::fill(lv.farPowerHistory, lv.farPowerHistory + 200, 0.0f);
        lv.nearNoiseFloor = c.nearFloor;
        lv.nearPower = c.nearPower;
        lv.echoEstimatePower = 1e6f;  // keeps the transitions in NoNearSpeech
        Step(*core);
        EXPECT_EQ(core->talkStateParams.talkState, c.after);
    }
}

TEST(TalkState, FarRangeOfTheDominanceTestEndsAtHundredTimesRateFactor)
{
    // Every far-end power loud; at 8000 Hz a delay of 1680 (entry 105) leaves the range empty.
    struct Case { int32_t rf; int32_t farDelay; int16_t after; };
    for (const Case c : {Case{1, 1664, NoNearSpeech}, Case{1, 1680, NearSpeech}, Case{1, 2048, NearSpeech},
                         Case{2, 1680, NoNearSpeech}, Case{2, 2048, NoNearSpeech}}) {
        SCOPED_TRACE(testing::Message() << "rf " << c.rf << " delay " << c.farDelay);
        auto core = MakeCore(c.rf);
        LevelTrackers& lv = core->levelTrackers;
        std::fill(lv.farPowerHistory, lv.farPowerHistory + 200, 0.0f);
        // Only the last entry of each rate's range is loud, and not loud enough for the far-end override.
        lv.farPowerHistory[100 * c.rf - 1] = 2e7f;
        lv.nearNoiseFloor = 100.0f;
        lv.nearPower = 1e7f;
        core->filter.farDelay = c.farDelay;
        Step(*core);
        EXPECT_EQ(core->talkStateParams.talkState, c.after);
    }
}

TEST(TalkState, SuppressionNeedsResidualAboveItsFloorAndAnEchoEstimate)
{
    // cancelledNoiseFloor 1000: the residual must exceed 1.26 x 2605.4 = 3282.804, the echo estimate 1000.
    float belowResidual = static_cast<float>(3282.804);
    if (belowResidual > 3282.804)
        belowResidual = std::nextafter(belowResidual, 0.0f);
    const float aboveResidual = std::nextafter(belowResidual, 1e9f);
    struct Case { int16_t state; float cancelledPower, echoPower, cancelledFloor; int16_t flag; };
    const Case cases[] = {
        {NoNearSpeech, aboveResidual, 1000.5f, 1000.0f, 1}, {NoNearSpeech, belowResidual, 1000.5f, 1000.0f, 0},
        {NoNearSpeech, aboveResidual, 1000.0f, 1000.0f, 0}, {NearHangover, aboveResidual, 1000.5f, 1000.0f, 1},
        // A high floor sets both bounds: 1.26 x 5000 for the residual, 2605.4 for the echo estimate.
        {NoNearSpeech, 6300.5f, 2605.5f, 5000.0f, 1},        {NoNearSpeech, 6300.0f, 2605.5f, 5000.0f, 0},
        {NoNearSpeech, 6300.5f, 2605.4f, 5000.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " residual " << c.cancelledPower << " echo "
                                        << c.echoPower << " floor " << c.cancelledFloor);
        auto core = MakeCore(1);
        LevelTrackers& lv = core->levelTrackers;
        core->talkStateParams.talkState = c.state;
        lv.cancelledPower = c.cancelledPower;
        lv.echoEstimatePower = c.echoPower;
        lv.cancelledNoiseFloor = c.cancelledFloor;
        lv.farNoiseFloor = 1e6f;
        lv.nearPower = 0.0f;  // no transition toward speech
        core->subBlockIndex = 3;
        Step(*core);
        EXPECT_EQ(core->talkStateParams.suppressBySubBlock[3], c.flag);
        EXPECT_EQ(core->talkStateParams.suppressHold, c.flag ? 4 : 0);
    }
}

TEST(TalkState, SuppressionHoldsForFiveTimesRateFactorSubBlocks)
{
    for (int32_t rf : {1, 2}) {
        SCOPED_TRACE(rf);
        auto core = MakeCore(rf);
        LevelTrackers& lv = core->levelTrackers;
        TalkStateParams& ts = core->talkStateParams;
        lv.nearPower = 0.0f;
        lv.echoEstimatePower = 2000.0f;
        lv.cancelledPower = 4000.0f;
        Step(*core);
        lv.cancelledPower = 0.0f;
        for (int n = 1; n < 5 * rf; ++n) {
            const int32_t k = core->subBlockIndex;
            Step(*core);
            ASSERT_EQ(ts.suppressBySubBlock[k], 1) << n;
        }
        const int32_t k = core->subBlockIndex;
        Step(*core);
        EXPECT_EQ(ts.suppressBySubBlock[k], 0);
    }

    // Onset or speech clears the flag and the hold at once.
    for (int16_t state : {int16_t(NearOnset), int16_t(NearSpeech)}) {
        SCOPED_TRACE(state);
        auto core = MakeCore(2);
        LevelTrackers& lv = core->levelTrackers;
        TalkStateParams& ts = core->talkStateParams;
        lv.nearPower = 0.0f;
        lv.echoEstimatePower = 2000.0f;
        lv.cancelledPower = 4000.0f;
        Step(*core);
        ASSERT_EQ(ts.suppressHold, 9);
        ts.talkState = state;
        lv.nearPower = 1e6f;  // keeps onset and speech where they are in the transitions
        const int32_t k = core->subBlockIndex;
        Step(*core);
        EXPECT_EQ(ts.suppressBySubBlock[k], 0);
        EXPECT_EQ(ts.suppressHold, 0);
    }
}

TEST(TalkState, LongTermLevelsFollowTheirTalkSituations)
{
    // echoLevelLong moves in NoNearSpeech with the far end above 100 x its floor, nearLevelLong in NearSpeech
    // below it.
    // From this start level the single-precision 0.00001 and 0.99999 give a result of their own.
    const float start = 0x1.479dacp+11f;
    const float nearPower = 1e6f;
    const auto blend = [&](double small, double large) {
        return static_cast<float>(small * nearPower + large * start);
    };
    const float moved = blend(0.00001f, 0.99999f);
    ASSERT_NE(moved, blend(0.00001, 0.99999f));
    ASSERT_NE(moved, blend(0.00001f, 0.99999));

    struct Case { int16_t state; float farPower; bool echoMoves, nearMoves; };
    const Case cases[] = {{NoNearSpeech, 100001.0f, true, false}, {NoNearSpeech, 100000.0f, false, false},
                          {NearSpeech, 99999.0f, false, true},    {NearSpeech, 100000.0f, false, false},
                          {NearHangover, 1.0f, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " far " << c.farPower);
        auto core = MakeCore(1);
        LevelTrackers& lv = core->levelTrackers;
        TalkStateParams& ts = core->talkStateParams;
        ts.talkState = c.state;
        ts.echoLevelLong = ts.nearLevelLong = start;
        lv.farPower = c.farPower;
        lv.nearPower = nearPower;
        lv.echoEstimatePower = 1e9f;  // no transition out of the given state
        Step(*core);
        EXPECT_EQ(ts.echoLevelLong, c.echoMoves ? moved : start);
        EXPECT_EQ(ts.nearLevelLong, c.nearMoves ? moved : start);
    }
}

TEST(TalkState, FarPeakLevelHoldsPeaksAndDecaysTowardItsFloor)
{
    struct Case { int32_t rf; float delayedFar, before, after; };
    const Case cases[] = {
        {1, 5e6f, 2605.4f, 5e6f},
        {1, 3e7f, 2605.4f, 26054000.0f},
        {1, 1000.0f, 2605.4f, static_cast<float>((1.0 - 0.0001) * 2605.4f + 0.0001 * 260540.0)},
        {2, 1e6f, 2e6f, static_cast<float>((1.0 - 0.00005) * 2e6f + 0.00005 * 1e6f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rf " << c.rf << " h " << c.delayedFar);
        auto core = MakeCore(c.rf);
        LevelTrackers& lv = core->levelTrackers;
        lv.farPeakLevel = c.before;
        lv.farPowerHistory[0] = c.delayedFar;
        lv.nearPower = 0.0f;
        Step(*core);
        EXPECT_EQ(lv.farPeakLevel, c.after);
    }
}
