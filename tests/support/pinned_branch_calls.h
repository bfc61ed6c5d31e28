// Whole calls that meet the rounding accidents a vector form or a fast pass must notice: a step of the
// filter's lane-7 chain on a float halfway point while the filter adapts, comfort-noise stretches whose
// lags round to a matrix that is not positive definite, and all-pole outputs on a float rounding
// boundary. Each family is a few integers away from a call that meets its accident; the values were
// found by tests/search/branch_search.cpp, which runs the families through the library and watches
// the exact conditions, and are pinned in tests/calls/pinned_host_calls_test.cpp. The host type H
// has Far(aec, samples, length, tag), Near(aec, samples, length, delayMs) and Result(code). Like
// pinned_calls.h, everything is generated in integers only.
#pragma once
#include <cstdint>
#include <vector>

#include "AECLIB.h"
#include "support/pinned_calls.h"

namespace pinned {

// Continuous noise-like far end: a talker's envelope never leaves the filter a pause to rest in.
inline std::vector<int16_t> SteadyFar(int rate, int seconds, uint32_t seed)
{
    std::vector<int16_t> far = Background(rate, seconds, seed, 7000);
    int32_t lowpass = 0;
    for (int16_t& v : far)
        v = static_cast<int16_t>(lowpass = (lowpass + v) / 2);
    return far;
}

// A path that only delays the far end, learnt with adaptation on throughout: the filter holds one tap
// near 1 in lane 7 and tiny ones around it, so that a lane-7 product sometimes lands the running sum
// near a float halfway point.
struct AdaptingHalfway {
    uint32_t seed;  // of the far end
    int32_t extraDelay;  // samples beyond 60 ms
    int32_t frames;  // how long the call runs
};

template <class H>
void RunAdaptingHalfway(H& host, int16_t rate, const AdaptingHalfway& p)
{
    const int16_t frame = static_cast<int16_t>(rate / 100);
    const int seconds = static_cast<int>(p.frames / 100 + 1);
    const std::vector<int16_t> far = SteadyFar(rate, seconds, p.seed);
    const size_t delay = static_cast<size_t>(60 * rate / 1000 + p.extraDelay);
    std::vector<int16_t> near(far.size(), 0);
    for (size_t n = delay; n < near.size(); ++n)
        near[n] = far[n - delay];
    AECLIB* aec = GetAECObject();
    host.Result(aec->Init(rate));
    for (int32_t f = 0; f < p.frames; ++f) {
        host.Far(aec, &far[static_cast<size_t>(f) * frame], frame, 1);
        host.Near(aec, &near[static_cast<size_t>(f) * frame], frame, 60);
    }
    host.Result(aec->Release());
}

// A silent far end and, on the microphone, one smooth bump every 80 samples, (4 t (1 - t))^power over
// the 80 samples at a level that wanders a little from bump to bump: each stretch the comfort noise
// analyses is all but predictable from its past, so its lags are nearly singular and their rounding
// to float can leave them indefinite.
struct MicrophoneBumps {
    uint32_t seed;  // of the levels
    int32_t peak;  // level of the bumps
    int32_t spread;  // the level wanders by up to peak * spread / 1024
    int32_t power;
    int32_t frames;
};

inline std::vector<int16_t> BumpSignal(int rate, const MicrophoneBumps& p)
{
    constexpr int32_t kLength = 80;
    std::vector<int16_t> near(static_cast<size_t>(p.frames) * rate / 100);
    Random random{p.seed};
    int64_t shape[kLength];
    int64_t top = 0;
    for (int32_t i = 0; i < kLength; ++i) {
        const int64_t t = static_cast<int64_t>(i + 1) * (kLength - i);  // 0 just outside both ends
        int64_t v = 1;
        for (int32_t k = 0; k < p.power; ++k)
            v *= t;
        shape[i] = v;
        top = v > top ? v : top;
    }
    for (size_t start = 0; start < near.size(); start += kLength) {
        const int64_t level =
            p.peak + static_cast<int64_t>(p.peak) * (random.Below(2 * p.spread + 1) - p.spread) / 1024;
        for (int32_t i = 0; i < kLength && start + i < near.size(); ++i)
            near[start + i] = Saturate(level * shape[i] / top);
    }
    return near;
}

template <class H>
void RunMicrophoneBumps(H& host, int16_t rate, const MicrophoneBumps& p)
{
    const int16_t frame = static_cast<int16_t>(rate / 100);
    const std::vector<int16_t> near = BumpSignal(rate, p);
    const std::vector<int16_t> far(near.size(), 0);
    AECLIB* aec = GetAECObject();
    host.Result(aec->Init(rate));
    for (int32_t f = 0; f < p.frames; ++f) {
        host.Far(aec, &far[static_cast<size_t>(f) * frame], frame, 1);
        host.Near(aec, &near[static_cast<size_t>(f) * frame], frame, 60);
    }
    host.Result(aec->Release());
}

// A silent far end and, on the microphone, white noise through a cascade of one-pole low-passes: a
// signal this smooth gives the comfort noise a model whose reflections stand near +-1, a resonant
// all-pole filter whose outputs are small differences of large terms, so that the order of the
// subtractions decides the rounding of some of them.
struct SmoothMicrophone {
    uint32_t seed;
    int32_t stages;  // one-pole low-passes in cascade
    int32_t shift;  // each keeps 1 - 2^-shift of its last output
    int32_t gain;  // of the noise, in 1/16
    int32_t frames;
};

inline std::vector<int16_t> SmoothSignal(int rate, const SmoothMicrophone& p)
{
    std::vector<int16_t> near(static_cast<size_t>(p.frames) * rate / 100);
    Random random{p.seed};
    int64_t state[16] = {};
    for (int16_t& v : near) {
        int64_t x = random.Signed16() * static_cast<int64_t>(p.gain) * 16;  // 2^8 above the output's scale
        for (int32_t k = 0; k < p.stages; ++k)
            x = state[k] = state[k] + ((x - state[k]) >> p.shift);
        v = Saturate(x >> 8);
    }
    return near;
}

template <class H>
void RunSmoothMicrophone(H& host, int16_t rate, const SmoothMicrophone& p)
{
    const int16_t frame = static_cast<int16_t>(rate / 100);
    const std::vector<int16_t> near = SmoothSignal(rate, p);
    const std::vector<int16_t> far(near.size(), 0);
    AECLIB* aec = GetAECObject();
    host.Result(aec->Init(rate));
    for (int32_t f = 0; f < p.frames; ++f) {
        host.Far(aec, &far[static_cast<size_t>(f) * frame], frame, 1);
        host.Near(aec, &near[static_cast<size_t>(f) * frame], frame, 60);
    }
    host.Result(aec->Release());
}

// A silent far end and a periodic microphone: a triangle of `period` samples (2: the half-rate tone),
// plus a little white noise, which gives the comfort noise's model a narrow peak.
struct PeriodicMicrophone {
    uint32_t seed;
    int32_t period;
    int32_t amplitude;
    int32_t noise;
    int32_t frames;
};

inline std::vector<int16_t> PeriodicSignal(int rate, const PeriodicMicrophone& p)
{
    std::vector<int16_t> near(static_cast<size_t>(p.frames) * rate / 100);
    Random random{p.seed};
    for (size_t n = 0; n < near.size(); ++n) {
        const int32_t phase = static_cast<int32_t>(n % static_cast<size_t>(p.period));
        const int32_t half = p.period / 2;
        const int32_t distance = phase < half ? phase : p.period - phase;  // 0..half
        const int64_t triangle = half > 0 ? p.amplitude - 2 * static_cast<int64_t>(p.amplitude) * distance / half : 0;
        near[n] = Saturate(triangle + static_cast<int64_t>(random.Signed16()) * p.noise / 32768);
    }
    return near;
}

template <class H>
void RunPeriodicMicrophone(H& host, int16_t rate, const PeriodicMicrophone& p)
{
    const int16_t frame = static_cast<int16_t>(rate / 100);
    const std::vector<int16_t> near = PeriodicSignal(rate, p);
    const std::vector<int16_t> far(near.size(), 0);
    AECLIB* aec = GetAECObject();
    host.Result(aec->Init(rate));
    for (int32_t f = 0; f < p.frames; ++f) {
        host.Far(aec, &far[static_cast<size_t>(f) * frame], frame, 1);
        host.Near(aec, &near[static_cast<size_t>(f) * frame], frame, 60);
    }
    host.Result(aec->Release());
}

}  // namespace pinned
