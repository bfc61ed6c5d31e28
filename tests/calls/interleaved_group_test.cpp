// Several instances processed in one call (AECProcessNearEndGroup) must give, each of them, what it
// gives alone on a thread of its own: every output sample and the filter energy after every frame,
// for instances that differ in rate, start, delay, tag and talk, at every processor level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "AECLIB.h"
#include "echocancel.h"
#include "output/noise_sources.h"
#include "support/pinned_calls.h"
#include "support/processor_levels.h"

namespace {

// One instance's call: its signals, the delay it reports, its tag, and the frame of the group at which
// it is initialised (before that it is not in the group).
struct Member {
    int16_t rate;
    int16_t delayMs;
    int16_t tag;
    int joinFrame;
    std::vector<int16_t> far, near;
    int16_t Length() const { return static_cast<int16_t>(rate / 100); }
    int Frames() const { return static_cast<int>(near.size()) / Length(); }
};

constexpr int kSeconds = 6;

Member MakeMember(int16_t rate, int16_t delayMs, int16_t tag, int joinFrame, uint32_t seed, bool doubleTalk,
                  int trueDelayMs)
{
    Member m{rate, delayMs, tag, joinFrame, {}, {}};
    m.far = pinned::Talker(rate, kSeconds, seed, 14000);
    const std::vector<int32_t> bulk(m.far.size(), trueDelayMs * rate / 1000);
    const std::vector<int16_t> echo = pinned::Echo(m.far, pinned::Room(rate), bulk);
    const std::vector<int16_t> background = pinned::Background(rate, kSeconds, seed + 1, 60);
    const std::vector<int16_t> talker = pinned::Talker(rate, kSeconds, seed + 2, doubleTalk ? 9000 : 0);
    m.near = pinned::Mix({&echo, &background, &talker});
    return m;
}

// What an instance gave: its output samples and its filter energy after every frame.
struct Trace {
    std::vector<int16_t> out;
    std::vector<float> energy;
};

void Record(AECLIB* aec, const int16_t* out, int16_t length, Trace& trace)
{
    trace.out.insert(trace.out.end(), out, out + length);
    float energy = 0.0f;
    aec->GetFilterEnergy(&energy);
    trace.energy.push_back(energy);
}

// The member alone, drawing its comfort noise as a fresh thread of its own does.
Trace Alone(const Member& m)
{
    NoiseSource noise;
    NoiseSourceInit(noise);
    NoiseSource* const previous = SelectNoiseSource(&noise);
    Trace trace;
    AECLIB* aec = GetAECObject();
    aec->Init(m.rate);
    std::vector<int16_t> out(m.Length());
    for (int f = 0; f < m.Frames(); ++f) {
        aec->PutFarEnd(&m.far[f * m.Length()], m.Length(), m.tag);
        aec->ProcessNearEnd(&m.near[f * m.Length()], out.data(), m.Length(), m.delayMs);
        Record(aec, out.data(), m.Length(), trace);
    }
    aec->Release();
    SelectNoiseSource(previous);
    return trace;
}

// All members in one group call per frame, each from its join frame on.
std::vector<Trace> Together(const std::vector<Member>& members)
{
    const size_t n = members.size();
    std::vector<AECLIB*> instances(n);
    std::vector<Trace> traces(n);
    std::vector<std::vector<int16_t>> outs(n);
    int last = 0;
    for (size_t i = 0; i < n; ++i) {
        instances[i] = GetAECObject();
        outs[i].resize(members[i].Length());
        last = std::max(last, members[i].joinFrame + members[i].Frames());
    }
    for (int f = 0; f < last; ++f) {
        std::vector<AECLIB*> group;
        std::vector<const int16_t*> near;
        std::vector<int16_t*> out;
        std::vector<int16_t> lengths, delays;
        std::vector<size_t> who;
        for (size_t i = 0; i < n; ++i) {
            const Member& m = members[i];
            const int own = f - m.joinFrame;
            if (own < 0 || own >= m.Frames())
                continue;
            if (own == 0) {
                EXPECT_EQ(instances[i]->Init(m.rate), 0);
            }
            EXPECT_EQ(instances[i]->PutFarEnd(&m.far[own * m.Length()], m.Length(), m.tag), 0);
            group.push_back(instances[i]);
            near.push_back(&m.near[own * m.Length()]);
            out.push_back(outs[i].data());
            lengths.push_back(m.Length());
            delays.push_back(m.delayMs);
            who.push_back(i);
        }
        std::vector<int32_t> results(group.size(), 99);
        EXPECT_EQ(AECProcessNearEndGroup(group.data(), near.data(), out.data(), lengths.data(), delays.data(),
                                         results.data(), static_cast<int32_t>(group.size())),
                  0);
        for (size_t g = 0; g < group.size(); ++g) {
            const Member& m = members[who[g]];
            EXPECT_EQ(results[g], m.delayMs > kAecMaxDelayMs ? -2 : 0);
            Record(group[g], out[g], m.Length(), traces[who[g]]);
        }
    }
    for (AECLIB* aec : instances)
        aec->Release();
    return traces;
}

void ExpectSameTraces(const Trace& alone, const Trace& together)
{
    ASSERT_EQ(alone.out.size(), together.out.size());
    ASSERT_EQ(alone.energy.size(), together.energy.size());
    for (size_t k = 0; k < alone.energy.size(); ++k)
        ASSERT_EQ(alone.energy[k], together.energy[k]) << "filter energy after frame " << k;
    for (size_t k = 0; k < alone.out.size(); ++k)
        ASSERT_EQ(alone.out[k], together.out[k]) << "output sample " << k;
}

// Six instances, so that one call holds more than one interleaved chunk: both rates, starts a second
// apart (start-up beside running instances), a far end that forbids adapting (fixed taps beside
// adapting ones), double talk, a short and a long delay, and one reported outside the range.
std::vector<Member> MixedGroup()
{
    return {
        MakeMember(16000, 60, 1, 0, 11u, false, 58),   MakeMember(16000, 120, 1, 0, 22u, false, 118),
        MakeMember(8000, 60, 1, 0, 33u, false, 58),    MakeMember(16000, 80, 0, 40, 44u, false, 78),
        MakeMember(8000, 1200, 1, 100, 55u, true, 90), MakeMember(16000, 40, 1, 150, 66u, true, 38),
    };
}

TEST(InterleavedGroup, EachInstanceGivesItsBitsAloneAtEveryLevel)
{
    const std::vector<Member> members = MixedGroup();
    ForEachProcessorLevel([&](ProcessorLevel) {
        const std::vector<Trace> together = Together(members);
        for (size_t i = 0; i < members.size(); ++i) {
            SCOPED_TRACE("instance " + std::to_string(i));
            ExpectSameTraces(Alone(members[i]), together[i]);
        }
    });
}

// Groups of one, two and three of the same members, in other orders: an instance's bits do not depend
// on its neighbours.
TEST(InterleavedGroup, NeighboursAndOrderLeaveTheBits)
{
    const std::vector<Member> all = MixedGroup();
    const std::vector<std::vector<size_t>> groups = {{0}, {1, 0}, {2, 5, 0}, {5, 4, 3, 2, 1}};
    for (const std::vector<size_t>& pick : groups) {
        std::vector<Member> members;
        for (const size_t i : pick)
            members.push_back(all[i]);
        const std::vector<Trace> together = Together(members);
        for (size_t k = 0; k < pick.size(); ++k) {
            SCOPED_TRACE("group of " + std::to_string(pick.size()) + ", instance " + std::to_string(pick[k]));
            ExpectSameTraces(Alone(all[pick[k]]), together[k]);
        }
    }
}

TEST(InterleavedGroup, RefusedEntriesAndArgumentsAsProcessNearEndRefusesThem)
{
    AECLIB* ready = GetAECObject();
    AECLIB* fresh = GetAECObject();  // never initialised
    ASSERT_EQ(ready->Init(8000), 0);
    std::vector<int16_t> near(160, 100), out(160, 7), untouched(160, 7);
    AECLIB* instances[] = {ready, nullptr, fresh, ready, ready};
    const int16_t* nears[] = {near.data(), near.data(), near.data(), nullptr, near.data()};
    int16_t* outs[] = {out.data(), out.data(), out.data(), out.data(), out.data()};
    const int16_t lengths[] = {79, 80, 80, 80, 80};
    const int16_t delays[] = {60, 60, 60, 60, 5};
    int32_t results[5] = {};
    ASSERT_EQ(AECProcessNearEndGroup(instances, nears, outs, lengths, delays, results, 4), 0);
    EXPECT_EQ(std::vector<int32_t>(results, results + 4), (std::vector<int32_t>{-1, -1, -1, -1}));
    EXPECT_EQ(out, untouched);
    ASSERT_EQ(AECProcessNearEndGroup(instances + 4, nears + 4, outs + 4, lengths + 4, delays + 4, results, 1), 0);
    EXPECT_EQ(results[0], -2);  // processed, the delay limited

    EXPECT_EQ(AECProcessNearEndGroup(nullptr, nears, outs, lengths, delays, results, 1), -1);
    EXPECT_EQ(AECProcessNearEndGroup(instances, nears, outs, lengths, delays, nullptr, 1), -1);
    EXPECT_EQ(AECProcessNearEndGroup(instances, nears, outs, lengths, delays, results, -1), -1);
    EXPECT_EQ(AECProcessNearEndGroup(instances, nears, outs, lengths, delays, results, 0), 0);
    // The C interface's handles are the same instances.
    EchoCancel* handles[] = {reinterpret_cast<EchoCancel*>(ready)};
    EXPECT_EQ(EchoCancelProcessNearGroup(handles, nears + 4, outs + 4, lengths + 4, delays + 4, results, 1), 0);
    EXPECT_EQ(results[0], -2);
    EXPECT_EQ(EchoCancelProcessNearGroup(nullptr, nears, outs, lengths, delays, results, 1), -1);
    ready->Release();
    fresh->Release();
}

// An instance named twice in one call is processed twice, in order, as two calls one after the other.
TEST(InterleavedGroup, AnInstanceNamedTwiceIsProcessedTwiceInOrder)
{
    const Member m = MakeMember(16000, 60, 1, 0, 77u, false, 58);
    const int16_t length = m.Length();
    // Two far-end frames queued, then two near-end frames: alone, or twice in one group call.
    auto run = [&](bool grouped) {
        NoiseSource noise;
        NoiseSourceInit(noise);
        NoiseSource* const previous = SelectNoiseSource(&noise);
        AECLIB* aec = GetAECObject();
        AECLIB* other = GetAECObject();
        aec->Init(m.rate);
        other->Init(m.rate);
        std::vector<int16_t> out, first(length), second(length), ignored(length);
        for (int f = 0; f + 1 < m.Frames(); f += 2) {
            aec->PutFarEnd(&m.far[f * length], length, 1);
            aec->PutFarEnd(&m.far[(f + 1) * length], length, 1);
            other->PutFarEnd(&m.far[f * length], length, 1);
            const int16_t* nears[] = {&m.near[f * length], &m.near[f * length], &m.near[(f + 1) * length]};
            if (grouped) {
                AECLIB* instances[] = {aec, other, aec};
                int16_t* outs[] = {first.data(), ignored.data(), second.data()};
                const int16_t lengths[] = {length, length, length};
                const int16_t delays[] = {m.delayMs, m.delayMs, m.delayMs};
                int32_t results[3];
                EXPECT_EQ(AECProcessNearEndGroup(instances, nears, outs, lengths, delays, results, 3), 0);
            } else {
                aec->ProcessNearEnd(nears[0], first.data(), length, m.delayMs);
                aec->ProcessNearEnd(nears[2], second.data(), length, m.delayMs);
            }
            out.insert(out.end(), first.begin(), first.end());
            out.insert(out.end(), second.begin(), second.end());
        }
        aec->Release();
        other->Release();
        SelectNoiseSource(previous);
        return out;
    };
    const std::vector<int16_t> alone = run(false), twice = run(true);
    ASSERT_EQ(alone.size(), twice.size());
    for (size_t k = 0; k < alone.size(); ++k)
        ASSERT_EQ(alone[k], twice[k]) << "output sample " << k;
}

}  // namespace
