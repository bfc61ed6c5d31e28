// Near-end power above what echo and noise explain, held over counted runs of sub-blocks; and the
// per-sub-block request to replace residual echo with comfort noise.
#include "levels/talk_state.h"

#include "dsp/block_lengths.h"
#include "dsp/block_stats.h"
#include "levels/level_trackers.h"
#include "levels/power_ladder.h"

int32_t TalkStateInit(TalkStateParams& ts, int32_t rateFactor)
{
    ts.transitionRun = 0;
    // Written every sub-block before anyone reads them; start them at the initial state.
    Fill16(ts.talkStateBySubBlock, NoNearSpeech, kSubBlocksPerBlock);
    ts.talkState = NoNearSpeech;
    Fill16(ts.suppressBySubBlock, 0, kSubBlocksPerBlock);
    ts.suppressHold = 0;
    ts.suppressHoldLength = static_cast<int16_t>(5 * rateFactor);
    ts.onsetFactor = 4.0f;
    ts.confirmFactor = 5.0f;
    ts.speechFactor = 1.0f;
    ts.hangoverFactor = 0.5f;
    ts.onsetHold = static_cast<int16_t>(10 * rateFactor);
    ts.confirmHold = static_cast<int16_t>(50 * rateFactor);
    ts.releaseHold = static_cast<int16_t>(10 * rateFactor);
    ts.hangoverHold = static_cast<int16_t>(50 * rateFactor);
    ts.floorFactor = 3.0f;
    ts.echoLevelLong = kPower34dBf;
    ts.nearLevelLong = kPower34dBf;
    return 0;
}

// Echo multiplier f times the echo estimate plus the noise allowance of the cancelled signal.
static double Threshold(const TalkStateParams& ts, const LevelTrackers& lv, float factor)
{
    return static_cast<double>(factor) * lv.echoEstimatePower +
           static_cast<double>(ts.floorFactor) * lv.cancelledNoiseFloor;
}

// A noisy cancelled signal (far above the far-end floor) needs wider margins.
static void ChooseParameters(TalkStateParams& ts, const LevelTrackers& lv)
{
    ts.onsetFactor = 4.0f;
    ts.confirmFactor = 5.0f;
    if (lv.cancelledNoiseFloor > 70.0 * lv.farNoiseFloor) {
        ts.speechFactor = 3.0f;
        ts.hangoverFactor = 1.5f;
        ts.floorFactor = 10.0f;
    } else {
        ts.speechFactor = 1.0f;
        ts.hangoverFactor = 0.5f;
        ts.floorFactor = 3.0f;
    }
}

static void Enter(TalkStateParams& ts, int16_t state)
{
    ts.talkState = state;
    ts.transitionRun = 0;
}

// One more sub-block toward a pending transition; it fires once the run exceeds its hold.
static void Advance(TalkStateParams& ts, int16_t hold, int16_t next)
{
    ts.transitionRun += 1;
    if (ts.transitionRun > hold)
        Enter(ts, next);
}

static void Transition(TalkStateParams& ts, const LevelTrackers& lv)
{
    const float nearPower = lv.nearPower;
    switch (ts.talkState) {
    case NoNearSpeech:
        if (nearPower > Threshold(ts, lv, ts.onsetFactor))
            Advance(ts, ts.onsetHold, NearOnset);
        else
            ts.transitionRun = 0;
        break;
    case NearOnset:
        if (nearPower > Threshold(ts, lv, ts.confirmFactor))
            Advance(ts, ts.confirmHold, NearSpeech);
        else
            Enter(ts, NoNearSpeech);
        break;
    case NearSpeech:
        if (nearPower > Threshold(ts, lv, ts.speechFactor))
            ts.transitionRun = 0;
        else
            Advance(ts, ts.releaseHold, NearHangover);
        break;
    case NearHangover:
        if (nearPower > Threshold(ts, lv, ts.hangoverFactor))
            Enter(ts, NearSpeech);
        else
            Advance(ts, ts.hangoverHold, NoNearSpeech);
        break;
    default:
        break;
    }
}

// Echo level while only the far end talks, near-end level while only the near end talks.
static void UpdateLongTermLevels(TalkStateParams& ts, const LevelTrackers& lv)
{
    const double loudFar = 100.0 * lv.farNoiseFloor;
    if (ts.talkState == NoNearSpeech && lv.farPower > loudFar)
        ts.echoLevelLong = static_cast<float>(static_cast<double>(0.00001f) * lv.nearPower +
                                              static_cast<double>(0.99999f) * ts.echoLevelLong);
    if (ts.talkState == NearSpeech && lv.farPower < loudFar)
        ts.nearLevelLong = static_cast<float>(static_cast<double>(0.00001f) * lv.nearPower +
                                              static_cast<double>(0.99999f) * ts.nearLevelLong);
}

// 0: the near talker stands more than 20 dB above the echo; 2: far below it; 1 otherwise.
static int32_t LevelRelation(const TalkStateParams& ts)
{
    if (ts.nearLevelLong > 100.0 * ts.echoLevelLong)
        return 0;
    if (ts.nearLevelLong < 0.1 * ts.echoLevelLong)
        return 2;
    return 1;
}

// Peak-hold of the delayed far-end power, capped at 26054000 and decaying toward at least 260540.
static void UpdateFarPeakLevel(LevelTrackers& lv, float delayedFarPower, int32_t rateFactor)
{
    if (delayedFarPower > lv.farPeakLevel) {
        lv.farPeakLevel = delayedFarPower < kPower74dBf ? delayedFarPower : kPower74dBf;
        return;
    }
    const double factor = 0.0001 / rateFactor;
    const double target = delayedFarPower > kPower54dB ? static_cast<double>(delayedFarPower) : kPower54dB;
    lv.farPeakLevel = static_cast<float>((1.0 - factor) * lv.farPeakLevel + factor * target);
}

// How far the near end must rise above the recent far end to count as dominant.
static double DominanceMultiplier(const LevelTrackers& lv)
{
    if (lv.cancelledNoiseFloor > 100.0 * lv.farNoiseFloor)
        return 1000.0;
    if (lv.cancelledNoiseFloor > 10.0 * lv.farNoiseFloor)
        return 100.0;
    if (lv.farNoiseFloor > 100.0 * lv.cancelledNoiseFloor)
        return 1.0;
    return 10.0;
}

static void UpdateSuppression(TalkStateParams& ts, const LevelTrackers& lv, int32_t k)
{
    if (ts.talkState == NearOnset || ts.talkState == NearSpeech) {
        ts.suppressBySubBlock[k] = 0;
        ts.suppressHold = 0;
        return;
    }
    const double floor = lv.cancelledNoiseFloor > kPower34dB ? static_cast<double>(lv.cancelledNoiseFloor) : kPower34dB;
    const double echoFloor = lv.cancelledNoiseFloor < kPower34dB ? static_cast<double>(lv.cancelledNoiseFloor) : kPower34dB;
    if (lv.cancelledPower > 1.26 * floor && lv.echoEstimatePower > echoFloor) {
        ts.suppressBySubBlock[k] = 1;
        ts.suppressHold = ts.suppressHoldLength;
    } else {
        ts.suppressBySubBlock[k] = 0;
    }
    if (ts.suppressHold > 0) {
        ts.suppressBySubBlock[k] = 1;
        ts.suppressHold = static_cast<int16_t>(ts.suppressHold - 1);
    }
}

void UpdateTalkState(int32_t subBlockIndex, int32_t farDelay, int32_t rateFactor, LevelTrackers& lv,
                     TalkStateParams& ts)
{
    const int32_t k = subBlockIndex;
    const int32_t rf = rateFactor;

    ChooseParameters(ts, lv);
    Transition(ts, lv);
    // Recorded before the overrides below: they show in the record from the next sub-block on.
    ts.talkStateBySubBlock[k] = ts.talkState;
    UpdateLongTermLevels(ts, lv);
    const int32_t relation = LevelRelation(ts);

    // Loud far end: the far-end power whose echo reaches the microphone now.
    int32_t j = farDelay / 16;
    if (j > 199)
        j = 199;
    const float delayed = lv.farPowerHistory[j];
    if (delayed > kPower74dB && relation != 0)
        Enter(ts, NoNearSpeech);
    UpdateFarPeakLevel(lv, delayed, rf);

    // Dominant near end: above every far-end power from shortly before the echo delay on. An empty
    // range gives the most negative maximum, so the far-end condition then holds.
    const int32_t start = j - 5 > 0 ? j - 5 : 0;
    const double farMax = BlockMaxF(lv.farPowerHistory + start, static_cast<int16_t>(100 * rf - start));
    const double nearFloor = 10.0 * lv.nearNoiseFloor;
    const double nearBound = nearFloor > kPower34dB ? nearFloor : kPower34dB;
    if (lv.nearPower > nearBound && DominanceMultiplier(lv) * farMax < lv.nearPower)
        Enter(ts, NearSpeech);

    UpdateSuppression(ts, lv, k);
}
