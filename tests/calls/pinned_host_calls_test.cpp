// Pinned whole calls driven the way awkward hosts and rooms drive the canceller: an echo path that
// turns over after convergence (the safeguard restores its copy), delays that jump by less and more
// than the filter's length, far-end frames that stop, burst and outrun the microphone, start-up that
// only the frame count ends, delays outside the range, quiet far ends with short delays, signals at
// and beyond full scale, DC, rate switches, re-initialisation, several instances taking turns or
// served in one group call, the C interface, calls of half a minute, and calls that meet rounding
// accidents. Each digest covers every output sample and the result of every call, and the filter
// energy after every microphone frame, at every processor level this machine runs. A digest may
// change only in a commit that says why the output moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "AECLIB.h"
#include "dsp/processor_level.h"
#include "interface/echocancel.h"
#include "support/comfort_noise_test_support.h"
#include "support/pinned_branch_calls.h"
#include "support/pinned_calls.h"
#include "support/processor_levels.h"

namespace {

using namespace pinned;

// The host's side of a call: every result code and output sample goes into one digest, the filter
// energy after every microphone frame into the other.
struct Host {
    Digest output, energy;
    int16_t out[160];

    void Result(int32_t r) { output.Add(static_cast<uint32_t>(r), 4); }
    void Far(AECLIB* aec, const int16_t* far, int16_t length, int16_t tag = 1)
    {
        Result(aec->PutFarEnd(far, length, tag));
    }
    void Near(AECLIB* aec, const int16_t* near, int16_t length, int16_t delayMs)
    {
        const int32_t r = aec->ProcessNearEnd(near, out, length, delayMs);
        Result(r);
        if (r != -1)
            for (int16_t i = 0; i < length; ++i)
                output.Add(static_cast<uint16_t>(out[i]), 2);
        float e = -1.0f;
        Result(aec->GetFilterEnergy(&e));
        uint32_t bits;
        std::memcpy(&bits, &e, sizeof bits);
        energy.Add(bits, 4);
    }
    // One far-end frame, then the microphone frame, as most hosts do.
    void Frame(AECLIB* aec, const std::vector<int16_t>& far, const std::vector<int16_t>& near, size_t f, int16_t frame,
               int16_t delayMs, int16_t tag = 1)
    {
        Far(aec, &far[f * frame], frame, tag);
        Near(aec, &near[f * frame], frame, delayMs);
    }
};

// After 4 s of echo the path turns over and falls by 18 dB: the adapted taps now make the error far
// louder than the microphone, the safeguard restores its copy again and again, and the output meets
// the sample limits on the way.
void PathTurnsOver(Host& host, int16_t rate)
{
    const int16_t frame = static_cast<int16_t>(rate / 100);
    const int seconds = 10;
    const std::vector<int16_t> far = SteadyFar(rate, seconds, 99u);
    const std::vector<int32_t> room = Room(rate);
    std::vector<int32_t> bulk(far.size());
    std::fill(bulk.begin(), bulk.end(), 60 * rate / 1000);
    const std::vector<int16_t> before = Echo(far, room, bulk);
    std::vector<int32_t> turned = room;
    for (int32_t& w : turned)
        w = -w / 8;
    const std::vector<int16_t> after = Echo(far, turned, bulk);
    const std::vector<int16_t> background = Background(rate, seconds, 5u, 30);
    std::vector<int16_t> near(far.size());
    for (size_t n = 0; n < near.size(); ++n)
        near[n] = Saturate(int32_t{n < near.size() * 4 / 10 ? before[n] : after[n]} + background[n]);
    AECLIB* aec = GetAECObject();
    host.Result(aec->Init(rate));
    for (size_t f = 0; f < far.size() / frame; ++f)
        host.Frame(aec, far, near, f, frame, 60);
    host.Result(aec->Release());
}

// The reported delay follows an echo path whose delay moves by less than the filter spans, back, then
// beyond what the bulk delay can take, and back.
void DelayJumps(Host& host, int16_t rate)
{
    const int16_t frame = static_cast<int16_t>(rate / 100);
    const int seconds = 14;
    const std::vector<int16_t> far = SteadyFar(rate, seconds, 7u);
    const int16_t delays[] = {60, 90, 70, 400, 60, 100};  // 2.33 s each
    std::vector<int32_t> bulk(far.size());
    for (size_t n = 0; n < far.size(); ++n)
        bulk[n] = delays[n * 6 / far.size()] * rate / 1000;
    const std::vector<int16_t> echo = Echo(far, Room(rate), bulk);
    const std::vector<int16_t> background = Background(rate, seconds, 6u, 30);
    const std::vector<int16_t> near = Mix({&echo, &background});
    AECLIB* aec = GetAECObject();
    host.Result(aec->Init(rate));
    const size_t frames = far.size() / frame;
    for (size_t f = 0; f < frames; ++f)
        host.Frame(aec, far, near, f, frame, delays[f * 6 / frames]);
    host.Result(aec->Release());
}

// A host whose far-end stream stalls, bursts and runs ahead; whose start-up never sees a steady delay;
// that reports delays outside the range and hands quiet far-end frames after the microphone's.
void AwkwardFarEnd(Host& host, int16_t rate)
{
    const int16_t frame = static_cast<int16_t>(rate / 100);
    const int seconds = 24;
    const std::vector<int16_t> talk = Talker(rate, seconds, 0x9E3779B9u, 9000);
    const std::vector<int16_t> hiss = Background(rate, seconds, 41u, 12);
    std::vector<int16_t> far = talk;
    // Quiet from 14 s on: only the hiss, which the top-up repeats into a short queue.
    for (size_t n = far.size() * 14 / 24; n < far.size(); ++n)
        far[n] = hiss[n];
    const std::vector<int32_t> bulk(far.size(), 40 * rate / 1000);
    const std::vector<int16_t> echo = Echo(far, Room(rate), bulk);
    const std::vector<int16_t> background = Background(rate, seconds, 8u, 30);
    const std::vector<int16_t> near = Mix({&echo, &background});
    AECLIB* aec = GetAECObject();
    host.Result(aec->Init(rate));
    size_t farFrame = 0;
    const auto far1 = [&](int16_t tag = 1) { host.Far(aec, &far[farFrame++ * frame], frame, tag); };
    for (size_t f = 0; f < near.size() / frame; ++f) {
        const int16_t* mic = &near[f * frame];
        if (f < 60) {
            // Start-up with a delay that never settles: the frame count ends it.
            far1();
            host.Near(aec, mic, frame, f % 2 ? 200 : 40);
        } else if (f < 300) {
            far1();
            host.Near(aec, mic, frame, 40);
        } else if (f < 360) {
            host.Near(aec, mic, frame, 40);  // the far end stalls: the queue runs dry
        } else if (f == 360) {
            for (int i = 0; i < 150; ++i)
                far1();  // and catches up at once, beyond what the queue holds
            host.Near(aec, mic, frame, 40);
        } else if (f < 600) {
            if (f % 3 != 0)
                far1();  // two far-end frames for every three microphone frames
            if (f % 5 == 0)
                far1(0);
            host.Near(aec, mic, frame, f < 450 ? 40 : f < 500 ? 5 : f < 550 ? 1200 : f % 2 ? 10 : 1100);
        } else if (f < 1400) {
            // The far end arrives after the microphone frame it belongs to.
            host.Near(aec, mic, frame, f < 1000 ? 20 : f < 1200 ? 40 : 200);
            far1();
        } else if (f == 1400) {
            for (int i = 0; i < 300 && farFrame < far.size() / frame; ++i)
                far1();  // a long quiet burst: the delay grows far beyond the ring
            host.Near(aec, mic, frame, 200);
        } else {
            if (farFrame < far.size() / frame)
                far1();
            host.Near(aec, mic, frame, 200);
        }
    }
    host.Result(aec->Release());
}

// A second of each: DC, full-scale square waves, clipped echo, silence, full-scale noise, a low hum,
// each with and without the far end talking.
void HostileSignals(Host& host, int16_t rate)
{
    const int16_t frame = static_cast<int16_t>(rate / 100);
    const int seconds = 24;
    const size_t second = static_cast<size_t>(rate);
    const std::vector<int16_t> talk = Talker(rate, seconds, 0x51ED270Bu, 12000);
    const std::vector<int16_t> noise = Background(rate, seconds, 123u, 32767);
    const std::vector<int16_t> loudRoom = Background(rate, seconds, 321u, 20000);
    const std::vector<int16_t> echo = Echo(talk, Room(rate), std::vector<int32_t>(talk.size(), 10 * rate / 1000));
    const std::vector<int16_t> noiseEcho = Echo(noise, Room(rate), std::vector<int32_t>(talk.size(), 10 * rate / 1000));
    std::vector<int16_t> far(talk.size()), near(talk.size());
    for (size_t n = 0; n < far.size(); ++n) {
        const size_t s = n / second;
        const int16_t square = (n / (static_cast<size_t>(rate) / 200)) % 2 ? int16_t(32767) : int16_t(-32768);
        const int16_t hum = static_cast<int16_t>((n % (second / 50) < second / 100 ? 1 : -1) * 3000);
        // Second by second: far end, microphone.
        const std::pair<int16_t, int16_t> stretch[] = {
            {talk[n], echo[n]},
            {noise[n], noiseEcho[n]},  // a far end at full scale
            {0, 1000},  // DC alone, four seconds
            {0, 1000},
            {0, 1000},
            {0, 1000},
            {talk[n], -32768},  // DC at full scale
            {square, square},  // both at full scale
            {square, static_cast<int16_t>(-1 - square)},
            {0, 20000},  // loud DC, no echo at all
            {noise[n], noise[n]},
            {0, noise[n]},
            {0, 0},
            {0, hum},
            {talk[n], Saturate(int32_t{hum} + 4 * echo[n])},
            {talk[n], Saturate(4 * int32_t{echo[n]})},  // clipped echo, two seconds
            {talk[n], Saturate(4 * int32_t{echo[n]})},
        };
        constexpr size_t kStretches = sizeof stretch / sizeof stretch[0];
        // The rest: a loud room around the echo.
        const std::pair<int16_t, int16_t> v = s < kStretches
            ? stretch[s]
            : std::pair<int16_t, int16_t>{talk[n], Saturate(int32_t{echo[n]} + loudRoom[n])};
        far[n] = v.first;
        near[n] = v.second;
    }
    AECLIB* aec = GetAECObject();
    host.Result(aec->Init(rate));
    for (size_t f = 0; f < far.size() / frame; ++f)
        host.Frame(aec, far, near, f, frame, 10);
    host.Result(aec->Release());
}

// The far end silent and the microphone holding DC, then a tone at half the sample rate: the comfort
// noise's model runs into its bounds at both ends.
void MicrophoneHum(Host& host, int16_t rate)
{
    const int16_t frame = static_cast<int16_t>(rate / 100);
    const size_t samples = static_cast<size_t>(rate) * 6;
    const std::vector<int16_t> far(samples, 0);
    std::vector<int16_t> near(samples);
    for (size_t n = 0; n < samples; ++n)
        near[n] = n < samples / 2 ? int16_t(1000) : n % 2 ? int16_t(-1000) : int16_t(1000);
    AECLIB* aec = GetAECObject();
    host.Result(aec->Init(rate));
    for (size_t f = 0; f < samples / frame; ++f)
        host.Frame(aec, far, near, f, frame, 60);
    host.Result(aec->Release());
}

// Lane 7 of the filter's estimate (taps 7, 15, ..., 511) is a chain of float steps q + x * w, each formed
// in double and rounded to float. A vector form that chains float multiply-adds rounds once instead, and
// must notice the steps where rounding twice differs and form them the reference way. After 3 s on a
// path that only delays the far end, the filter holds one tap near 1 and lane-7 taps of 2^-24 and less; with
// adaptation forbidden, two far-end samples `apart` samples apart then put, at one sample, the product
// of a tiny tap onto a running sum whose double lands exactly on a float halfway point. The values were
// searched for against these taps; they hold as long as every digest here does.
struct HalfwayStep {
    int16_t rate;
    uint32_t seed;  // of the far end while the filter learns
    int32_t extraDelay;  // samples beyond 60 ms, putting the big tap in lane 7
    int16_t newer, older;  // the two far-end samples
    int32_t apart;
};
constexpr HalfwayStep kHalfwaySteps[] = {{8000, 185, 7, 12288, -19399, 112}, {16000, 387, 15, 48, -12001, 168}};

void HalfwaySteps(Host& host, int16_t rate)
{
    const HalfwayStep& h = rate == 8000 ? kHalfwaySteps[0] : kHalfwaySteps[1];
    const int16_t frame = static_cast<int16_t>(rate / 100);
    std::vector<int16_t> far = SteadyFar(rate, 3, h.seed);
    const size_t learned = far.size();
    far.resize(learned + 3 * static_cast<size_t>(rate), 0);
    // From half a second after learning stops, a pair every quarter second: each leaves the 512 taps
    // before the next comes.
    for (size_t t = learned + rate / 2; t + h.apart < far.size() - rate / 4; t += rate / 4) {
        far[t] = h.older;
        far[t + h.apart] = h.newer;
    }
    const size_t delay = static_cast<size_t>(60 * rate / 1000 + h.extraDelay);
    std::vector<int16_t> near(far.size(), 0);
    for (size_t n = delay; n < near.size(); ++n)
        near[n] = far[n - delay];
    AECLIB* aec = GetAECObject();
    host.Result(aec->Init(rate));
    for (size_t f = 0; f < far.size() / frame; ++f)
        host.Frame(aec, far, near, f, frame, 60, f < learned / frame ? 1 : 0);
    host.Result(aec->Release());
}

// The rounding accidents of tests/support/pinned_branch_calls.h, at the values the search
// (tests/search/branch_search.cpp) found; each call ends a few frames after its first accident.
// While the filter adapts, a lane-7 step of the estimate whose double sum lands on a float halfway
// point: the AVX-512 adapting form must form lane 7 the reference way (ReferenceLaneSeven). At 8000 Hz
// in frame 185, at 16000 Hz in frame 244. Every level gives these digests; the branch itself runs only
// where the processor has AVX-512.
void AdaptingHalfwayStep(Host& host, int16_t rate)
{
    const AdaptingHalfway p = rate == 8000 ? AdaptingHalfway{57, 7, 190} : AdaptingHalfway{49, 15, 250};
    RunAdaptingHalfway(host, rate, p);
}

// Comfort-noise stretches whose lags round to a matrix that is not positive definite: the Levinson
// recursion stops at an error that is no longer positive (first in frame 11 at 8000 Hz, 25 at 16000 Hz,
// and about a hundred times after).
void IndefiniteLags(Host& host, int16_t rate) { RunMicrophoneBumps(host, rate, MicrophoneBumps{57, 1600, 8, 3, 300}); }

// A comfort-noise output that the fast first pass of the all-pole filter rounds to another float than
// the fixed order does, in frame 933 at 8000 Hz: the rest of that chunk is formed the fixed way.
void AllPoleBoundary(Host& host, int16_t rate)
{
    RunPeriodicMicrophone(host, rate, PeriodicMicrophone{1527, 160, 1500, 10, 940});
}

// Calls at both rates on one instance, Init again in the middle of a call and across rates, the
// refusals and the version text, and three instances (one through the C interface) taking turns.
void InstancesAndLifecycle(Host& host, int16_t rate)
{
    const int16_t other = rate == 8000 ? int16_t(16000) : int16_t(8000);
    const std::vector<int16_t> silence(1600, 0);
    AECLIB* aec = GetAECObject();
    // Before Init everything but the version and the energy is refused.
    host.Far(aec, silence.data(), 80);
    host.Near(aec, silence.data(), 80, 60);
    host.Result(aec->Init(12000));
    host.Result(aec->Init(0));
    char version[64] = {};
    host.Result(aec->GetVersion(version, 4));
    host.Result(aec->GetVersion(nullptr, 63));
    host.Result(aec->GetVersion(version, 63));
    for (const char* c = version; *c; ++c)
        host.Result(*c);

    EchoCancel* ec = EchoCancelCreate();
    AECLIB* turns[] = {GetAECObject(), aec, reinterpret_cast<AECLIB*>(ec)};
    int16_t rates[] = {rate, other, rate};
    for (int round = 0; round < 3; ++round) {
        struct Stream {
            std::vector<int16_t> far, near;
        } streams[3];
        for (int i = 0; i < 3; ++i) {
            const int r = rates[i];
            streams[i].far = Talker(r, 4, 0xC2B2AE35u + 7u * i + 101u * round, 9000);
            const std::vector<int32_t> bulk(streams[i].far.size(), (50 + 30 * i) * r / 1000);
            const std::vector<int16_t> echo = Echo(streams[i].far, Room(r), bulk);
            const std::vector<int16_t> local = Talker(r, 4, 0x27D4EB2Fu + i, 5000);
            std::vector<int16_t> talker(local.size(), 0);
            std::copy(local.begin() + local.size() / 2, local.end(), talker.begin() + local.size() / 2);
            streams[i].near = Mix({&echo, &talker});
            if (i == 2)
                host.Result(EchoCancelInit(ec, static_cast<int16_t>(r)));
            else
                host.Result(turns[i]->Init(static_cast<int16_t>(r)));
        }
        for (size_t f = 0; f < 400; ++f)
            for (int i = 0; i < 3; ++i) {
                const int16_t frame = static_cast<int16_t>(rates[i] / 100);
                const int16_t* far = &streams[i].far[f * frame];
                const int16_t* near = &streams[i].near[f * frame];
                const int16_t delay = static_cast<int16_t>(60 + 30 * i);
                if (i < 2) {
                    host.Far(turns[i], far, frame);
                    if (f == 250 && i == 1)
                        host.Result(turns[i]->Init(rates[i]));  // again, in the middle of the call
                    host.Near(turns[i], near, frame, delay);
                    host.Far(turns[i], far, static_cast<int16_t>(frame + 1));  // refused
                    host.Near(turns[i], near, static_cast<int16_t>(frame - 1), delay);
                    host.Far(turns[i], nullptr, frame);
                    host.Near(turns[i], nullptr, frame, delay);
                } else {
                    host.Result(EchoCancelPutFar(ec, far, frame, 1));
                    host.Result(EchoCancelProcessNear(ec, near, host.out, frame, delay));
                    for (int16_t k = 0; k < frame; ++k)
                        host.output.Add(static_cast<uint16_t>(host.out[k]), 2);
                    float e = 0.0f;
                    host.Result(EchoCancelFilterEnergy(ec, &e));
                    uint32_t bits;
                    std::memcpy(&bits, &e, sizeof bits);
                    host.energy.Add(bits, 4);
                }
            }
        std::swap(rates[0], rates[1]);  // the next round switches the rates of the first two
    }
    int16_t text[64] = {};
    char versionText[64] = {};
    host.Result(EchoCancelVersion(ec, versionText, 63));
    host.Result(EchoCancelVersion(nullptr, versionText, 63));
    host.Result(EchoCancelInit(nullptr, rate));
    host.Result(EchoCancelPutFar(nullptr, text, 80, 1) + 10 * EchoCancelProcessNear(nullptr, nullptr, nullptr, 80, 60) +
                100 * EchoCancelFilterEnergy(nullptr, nullptr));
    host.Result(EchoCancelDestroy(ec));
    host.Result(EchoCancelDestroy(nullptr));
    host.Result(turns[0]->Release());
    host.Result(aec->Release());
}

// Instances served together on one thread: three through AECProcessNearEndGroup at two rates and
// three delays (one of them initialised again in the middle), two through the C interface's group
// call, with a null instance, a refused frame length and the refused arrays among them. The pairs of
// instances that adapt in the same sub-block meet the pair kernel where the level has one.
void GroupCalls(Host& host, int16_t rate)
{
    const int16_t other = rate == 8000 ? int16_t(16000) : int16_t(8000);
    constexpr int kInstances = 5;
    const int16_t rates[kInstances] = {rate, other, rate, rate, other};
    const int16_t delays[kInstances] = {60, 90, 120, 70, 100};
    struct Stream {
        std::vector<int16_t> far, near;
    } streams[kInstances];
    for (int i = 0; i < kInstances; ++i) {
        const int r = rates[i];
        streams[i].far = SteadyFar(r, 4, 0x165667B1u + 13u * i);
        const std::vector<int32_t> bulk(streams[i].far.size(), delays[i] * r / 1000);
        const std::vector<int16_t> echo = Echo(streams[i].far, Room(r), bulk);
        const std::vector<int16_t> local = Talker(r, 4, 0xD3A2646Cu + i, 5000);
        std::vector<int16_t> talker(local.size(), 0);
        std::copy(local.begin() + local.size() * 3 / 4, local.end(), talker.begin() + local.size() * 3 / 4);
        streams[i].near = Mix({&echo, &talker});
    }
    AECLIB* aecs[3] = {GetAECObject(), GetAECObject(), GetAECObject()};
    EchoCancel* ecs[2] = {EchoCancelCreate(), EchoCancelCreate()};
    for (int i = 0; i < 3; ++i)
        host.Result(aecs[i]->Init(rates[i]));
    for (int i = 0; i < 2; ++i)
        host.Result(EchoCancelInit(ecs[i], rates[3 + i]));
    int16_t outs[kInstances][160];
    int32_t groupResults[4], handleResults[2];
    host.Result(AECProcessNearEndGroup(nullptr, nullptr, nullptr, nullptr, nullptr, groupResults, 3));
    host.Result(AECProcessNearEndGroup(aecs, nullptr, nullptr, nullptr, nullptr, groupResults, -1));
    for (size_t f = 0; f < 400; ++f) {
        const int16_t* nears[kInstances + 1] = {};
        int16_t* outPointers[kInstances + 1] = {};
        int16_t lengths[kInstances + 1] = {}, delayMs[kInstances + 1] = {};
        for (int i = 0; i < kInstances; ++i) {
            const int16_t frame = static_cast<int16_t>(rates[i] / 100);
            const int16_t* far = &streams[i].far[f * frame];
            if (i < 3)
                host.Far(aecs[i], far, frame);
            else
                host.Result(EchoCancelPutFar(ecs[i - 3], far, frame, 1));
            nears[i] = &streams[i].near[f * frame];
            outPointers[i] = outs[i];
            // Instance 2 hands a frame of the wrong length once in a while: refused, nothing done.
            lengths[i] = i == 2 && f % 50 == 49 ? static_cast<int16_t>(frame - 1) : frame;
            delayMs[i] = delays[i];
        }
        if (f == 200)
            host.Result(aecs[1]->Init(rates[1]));  // again, in the middle of the call
        // A null instance joins the group once in a while: -1 for it alone.
        AECLIB* group[4] = {aecs[0], aecs[1], aecs[2], nullptr};
        const int members = f % 25 == 0 ? 4 : 3;
        host.Result(AECProcessNearEndGroup(group, nears, outPointers, lengths, delayMs, groupResults, members));
        host.Result(
            EchoCancelProcessNearGroup(ecs, nears + 3, outPointers + 3, lengths + 3, delayMs + 3, handleResults, 2));
        for (int i = 0; i < kInstances; ++i) {
            const int32_t result = i < 3 ? groupResults[i] : handleResults[i - 3];
            host.Result(result);
            if (result != -1)
                for (int16_t k = 0; k < lengths[i]; ++k)
                    host.output.Add(static_cast<uint16_t>(outs[i][k]), 2);
            float e = 0.0f;
            host.Result(i < 3 ? aecs[i]->GetFilterEnergy(&e) : EchoCancelFilterEnergy(ecs[i - 3], &e));
            uint32_t bits;
            std::memcpy(&bits, &e, sizeof bits);
            host.energy.Add(bits, 4);
        }
        if (members == 4)
            host.Result(groupResults[3]);
    }
    for (AECLIB* aec : aecs)
        host.Result(aec->Release());
    for (EchoCancel* ec : ecs)
        host.Result(EchoCancelDestroy(ec));
}

// The adapting halfway step of AdaptingHalfwayStep met while its instance shares a group call with three
// others that adapt too: at AVX2 the pair kernel runs it beside a second instance and must form its
// lane 7 the reference way. The fourth instance is also named twice in a group now and then, and a
// group of a null instance alone is refused.
void PairedHalfwayStep(Host& host, int16_t rate)
{
    const AdaptingHalfway first = rate == 8000 ? AdaptingHalfway{57, 7, 190} : AdaptingHalfway{49, 15, 250};
    const int16_t frame = static_cast<int16_t>(rate / 100);
    constexpr int kInstances = 4;
    std::vector<int16_t> far[kInstances], near[kInstances];
    for (int i = 0; i < kInstances; ++i) {
        const uint32_t seed = first.seed + static_cast<uint32_t>(i);
        far[i] = SteadyFar(rate, first.frames / 100 + 2, seed);
        const size_t delay = static_cast<size_t>(60 * rate / 1000 + first.extraDelay + 3 * i);
        near[i].assign(far[i].size(), 0);
        for (size_t n = delay; n < near[i].size(); ++n)
            near[i][n] = far[i][n - delay];
    }
    AECLIB* aecs[kInstances];
    size_t next[kInstances] = {};
    for (AECLIB*& aec : aecs) {
        aec = GetAECObject();
        host.Result(aec->Init(rate));
    }
    int16_t outs[kInstances][160];
    for (int32_t f = 0; f < first.frames; ++f) {
        const bool twice = f % 30 == 29;
        AECLIB* group[kInstances] = {aecs[0], aecs[1], aecs[2], aecs[3]};
        const int16_t* nears[kInstances];
        int16_t* outPointers[kInstances];
        int16_t lengths[kInstances], delayMs[kInstances];
        int32_t results[kInstances];
        for (int i = 0; i < kInstances; ++i) {
            host.Far(aecs[i], &far[i][next[i] * frame], frame);
            nears[i] = &near[i][next[i] * frame];
            outPointers[i] = outs[i];
            lengths[i] = frame;
            delayMs[i] = 60;
            ++next[i];
        }
        host.Result(AECProcessNearEndGroup(group, nears, outPointers, lengths, delayMs, results, kInstances));
        for (int i = 0; i < kInstances; ++i) {
            host.Result(results[i]);
            for (int16_t k = 0; k < frame; ++k)
                host.output.Add(static_cast<uint16_t>(outs[i][k]), 2);
        }
        if (twice) {
            // The fourth instance twice in one group: its next two frames in order.
            host.Far(aecs[3], &far[3][next[3] * frame], frame);
            host.Far(aecs[3], &far[3][(next[3] + 1) * frame], frame);
            AECLIB* same[2] = {aecs[3], aecs[3]};
            const int16_t* twoNears[2] = {&near[3][next[3] * frame], &near[3][(next[3] + 1) * frame]};
            int16_t* twoOuts[2] = {outs[0], outs[1]};
            next[3] += 2;
            host.Result(AECProcessNearEndGroup(same, twoNears, twoOuts, lengths, delayMs, results, 2));
            for (int i = 0; i < 2; ++i) {
                host.Result(results[i]);
                for (int16_t k = 0; k < frame; ++k)
                    host.output.Add(static_cast<uint16_t>(outs[i][k]), 2);
            }
            AECLIB* none[1] = {nullptr};
            host.Result(AECProcessNearEndGroup(none, nears, outPointers, lengths, delayMs, results, 1));
            host.Result(results[0]);
        }
        for (AECLIB* aec : aecs) {
            float e = 0.0f;
            host.Result(aec->GetFilterEnergy(&e));
            uint32_t bits;
            std::memcpy(&bits, &e, sizeof bits);
            host.energy.Add(bits, 4);
        }
    }
    for (AECLIB* aec : aecs)
        host.Result(aec->Release());
}

// Half a minute of conversation: the far talker, then both, then the local talker alone, over and
// over, with the path's delay moving once.
void LongCall(Host& host, int16_t rate)
{
    const int16_t frame = static_cast<int16_t>(rate / 100);
    const int seconds = 30;
    const std::vector<int16_t> far = Talker(rate, seconds, 0x85EBCA6Bu, 9000);
    std::vector<int32_t> bulk(far.size());
    for (size_t n = 0; n < far.size(); ++n)
        bulk[n] = (n < far.size() / 2 ? 80 : 95) * rate / 1000;
    const std::vector<int16_t> echo = Echo(far, Room(rate), bulk);
    std::vector<int16_t> talker = Talker(rate, seconds, 0xCC9E2D51u, 6000);
    for (size_t n = 0; n < talker.size(); ++n)
        if (n / (static_cast<size_t>(rate) * 5) % 2 == 0)
            talker[n] = 0;
    const std::vector<int16_t> background = Background(rate, seconds, 9u, 40);
    const std::vector<int16_t> near = Mix({&echo, &talker, &background});
    AECLIB* aec = GetAECObject();
    host.Result(aec->Init(rate));
    const size_t frames = far.size() / frame;
    for (size_t f = 0; f < frames; ++f)
        host.Frame(aec, far, near, f, frame, f < frames / 2 + 30 ? 80 : 95);
    host.Result(aec->Release());
}

struct Script {
    const char* name;
    std::function<void(Host&, int16_t)> drive;
};

const Script kScripts[] = {
    {"path turns over", PathTurnsOver},
    {"delay jumps", DelayJumps},
    {"awkward far end", AwkwardFarEnd},
    {"hostile signals", HostileSignals},
    {"microphone hum", MicrophoneHum},
    {"halfway steps", HalfwaySteps},
    {"instances and lifecycle", InstancesAndLifecycle},
    {"long call", LongCall},
    {"adapting halfway step", AdaptingHalfwayStep},
    {"indefinite lags", IndefiniteLags},
    {"all-pole boundary", AllPoleBoundary},
    {"group calls", GroupCalls},
    {"paired halfway step", PairedHalfwayStep},
};

struct Pinned {
    const char* script;
    int16_t rate;
    const char* output;
    const char* filterEnergy;
};

constexpr Pinned kPinned[] = {
    {"path turns over", 8000, "64b52ca6dd2e0d0c", "bcd99e5ac322ccbd"},
    {"path turns over", 16000, "2a8512995903657a", "6b768534b306bcae"},
    {"delay jumps", 8000, "743ece96d79d8165", "e08a507104310c45"},
    {"delay jumps", 16000, "e36baed62ca78d75", "074eb85bf413c3c6"},
    {"awkward far end", 8000, "1ca8e1eece02d556", "642360981bf78ed8"},
    {"awkward far end", 16000, "8b159edd00809a2e", "14b42d5c266289a9"},
    {"hostile signals", 8000, "2cb577df9484c2d2", "5312c5b16f52bd1b"},
    {"hostile signals", 16000, "c5c917b94518f1a9", "7bf7f41cd4c2abd3"},
    {"microphone hum", 8000, "23c3ca6aff6a6463", "7cd937b89ca46b50"},
    {"microphone hum", 16000, "751807310e5bb163", "d987556454291169"},
    {"halfway steps", 8000, "a768dda949151634", "c51e52cddc8bbf50"},
    {"halfway steps", 16000, "b4b9d4f30d09fb82", "e8db7637d2cba316"},
    {"instances and lifecycle", 8000, "822da44d9b826746", "89a8efd5964944a4"},
    {"instances and lifecycle", 16000, "b95060e6b90fcf21", "79425dc74d92b8b3"},
    {"long call", 8000, "02d6c1ede9774b1a", "924b6b0c61ec6543"},
    {"long call", 16000, "6777f54ae987a4cd", "59c5c5c5bf61ec5d"},
    {"adapting halfway step", 8000, "00e1858ec9b91b41", "128dc30ccccbbc00"},
    {"adapting halfway step", 16000, "02d52a3e8247baeb", "dcc8c70f5f865511"},
    {"indefinite lags", 8000, "e2d467ab2d68e9d7", "7c6e58298c27130f"},
    {"indefinite lags", 16000, "8e9c336e74a7cbd7", "14d44d84a69e0e9e"},
    {"all-pole boundary", 8000, "4c2910dca58c8c8a", "7eba19af283ca3bf"},
    {"group calls", 8000, "7f59312a6cbd5a89", "919a3282daf5b176"},
    {"group calls", 16000, "c9381402c591a152", "e8f64f11bbdab28c"},
    {"paired halfway step", 8000, "21b7708d82ba50af", "691e2ea5bc003198"},
    {"paired halfway step", 16000, "1d921e7ebf6cfd5b", "e03aace1407a3ea4"},
};

}  // namespace

TEST(PinnedHostCalls, EveryCallGivesItsRecordedDigestsAtEveryProcessorLevel)
{
    std::string ran, missing;
    for (const ProcessorLevel level : kAllProcessorLevels) {
        if (!SetProcessorLevel(level)) {
            missing += std::string(" ") + ProcessorLevelName(level);
            continue;
        }
        ran += std::string(" ") + ProcessorLevelName(level);
        for (const Pinned& p : kPinned) {
            SCOPED_TRACE(testing::Message() << p.script << " at " << p.rate << " Hz, " << ProcessorLevelName(level));
            const Script* script = nullptr;
            for (const Script& s : kScripts)
                if (std::string(s.name) == p.script)
                    script = &s;
            ASSERT_NE(script, nullptr);
            EmptySharedGaussianCache();
            const Host host = RunInFreshThread([&] {
                Host h;
                script->drive(h, p.rate);
                return h;
            });
            EXPECT_TRUE(host.output.Hex() == p.output && host.energy.Hex() == p.filterEnergy)
                << "this build gives {\"" << p.script << "\", " << p.rate << ", \"" << host.output.Hex() << "\", \""
                << host.energy.Hex() << "\"}";
        }
    }
    SetProcessorLevel(DetectedProcessorLevel());
    ReportLevelsChecked("pinned host calls", ran, missing);
    EXPECT_FALSE(ran.empty());
}
