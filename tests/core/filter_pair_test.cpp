// The pair forms of the adapting sub-block against each side run alone through the level's single
// form, bit for bit: taps, estimates, errors and energy, on data that breaks a kernel that reorders,
// fuses or flushes, with one side falling back to the reference lane 7 while the other does not, and
// with the widened taps and history handed in or not.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/filter/filter_kernels.h"
#include "core/filter/filter_pair.h"
#include "core/filter/filter_sample.h"
#include "dsp/block_stats.h"
#include "dsp/kernel_map.h"
#include "dsp/processor_level.h"
#include "support/processor_levels.h"

namespace {

std::vector<uint32_t> Bits(const std::vector<float>& v)
{
    std::vector<uint32_t> b(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        b[i] = std::bit_cast<uint32_t>(v[i]);
    return b;
}

float WideFloat(std::mt19937& rng, int lo, int hi)
{
    std::uniform_int_distribution<int> exponent(lo, hi);
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    const float f = std::ldexp(mantissa(rng), exponent(rng));
    return (rng() & 1) ? -f : f;
}

enum class Kind { Speech, Wide, Subnormal, Halfway };

// One side's sub-block: 527 history entries (x0 at entry 15), 512 taps, 16 near-end samples, a step.
struct Side {
    std::vector<float> window, taps;
    std::vector<int16_t> near;
    float step;
};

Side MakeSide(Kind kind, std::mt19937& rng)
{
    Side s{std::vector<float>(527), std::vector<float>(512), std::vector<int16_t>(16), 1.0f / 4e9f};
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::uniform_real_distribution<float> tap(-0.5f, 0.5f);
    for (int j = 0; j < 527; ++j)
        s.window[j] = kind == Kind::Speech ? static_cast<float>(sample(rng))
            : kind == Kind::Wide           ? WideFloat(rng, -60, 40)
            : kind == Kind::Subnormal      ? WideFloat(rng, -80, -40)
                                           : 0.0f;
    for (int j = 0; j < 512; ++j)
        s.taps[j] = kind == Kind::Speech ? tap(rng) * std::exp(-j / 60.0f)
            : kind == Kind::Wide         ? WideFloat(rng, -60, 40)
            : kind == Kind::Subnormal    ? WideFloat(rng, j % 5 == 0 ? -149 : -100, j % 5 == 0 ? -127 : -60)
                                         : 0.0f;
    for (int16_t& v : s.near)
        v = static_cast<int16_t>(sample(rng));
    if (kind == Kind::Wide)
        s.step = 1e-6f;
    if (kind == Kind::Subnormal)
        s.step = 1e-3f;
    if (kind == Kind::Halfway) {
        // Lane 7 of group 0 gives 1024 and of group 2 adds 2^-14 + 2^-50: the double sum lands on the
        // midpoint above 1024 and rounds to even, a float multiply-add does not. A zero step keeps
        // the taps, so every pass of the sub-block ends on that step and takes the reference lane.
        float* x0 = s.window.data() + 15;
        for (int m = -8; m <= 7; ++m)
            x0[m] = 32.0f;
        for (int m = 8; m <= 23; ++m)
            x0[m] = std::ldexp(4097.0f, -25);
        s.taps[7] = 32.0f;
        s.taps[23] = std::ldexp(16773121.0f, -25);
        s.step = 0.0f;
        std::fill(s.near.begin(), s.near.end(), 0);
    }
    return s;
}

struct Result {
    std::vector<float> taps, echo, error;
    double energy = -1.0;
};

// What FilterSubBlockKernel leaves, or the plain loop where the level has no sub-block form; carried
// (widened taps handed on) and history (the block's widened history) as the core passes them.
struct SubBlockRun {
    Side side;
    Result result;
    std::unique_ptr<WideTaps> carried = std::make_unique<WideTaps>();
    std::unique_ptr<WideFarHistory> history = std::make_unique<WideFarHistory>();
    bool haveHistory = false;
    std::vector<float> stretch;

    SubBlockRun(const Side& s, bool withHistory) : side(s)
    {
        result.taps = side.taps;
        result.echo.assign(16, 0.0f);
        result.error.assign(16, 0.0f);
        carried->taps = nullptr;
        stretch = side.window;
        if (withHistory) {
            stretch.resize(kWideFarHistoryLength, 7.0f);
            haveHistory = PrepareWideFarHistory(stretch.data(), *history);
        }
    }
    FilterSubBlockSide Arguments()
    {
        return FilterSubBlockSide{
            side.near.data(),   stretch.data() + 15, result.taps.data(), side.step,
            result.echo.data(), result.error.data(), &result.energy,     haveHistory ? history.get() : nullptr,
            carried.get()};
    }
};

void Alone(SubBlockRun& run)
{
    const FilterSubBlockSide a = run.Arguments();
    if (FilterSubBlockKernel(a.near, a.x0, a.taps, a.normalisedStep, true, a.echoEstimate, a.error, a.tapEnergy,
                             a.history, a.carried))
        return;
    // The filter's own loop (adaptive_filter.cpp), where the level has no sub-block form.
    double y = FilterDot(512, a.x0, a.taps);
    for (int i = 0; i < 16; ++i) {
        const float g = FilterSampleStep(y, a.near[i], a.normalisedStep, a.echoEstimate[i], a.error[i]);
        if (i == 15)
            FilterUpdate(g, 512, a.x0 - i, a.taps);
        else
            y = FilterUpdateDot(g, 512, a.x0 - i, a.taps, a.x0 - i - 1);
    }
    *a.tapEnergy = BlockEnergyFInterleaved(a.taps, 512);
}

void ExpectSame(const Result& alone, const Result& paired)
{
    EXPECT_EQ(Bits(paired.taps), Bits(alone.taps));
    EXPECT_EQ(Bits(paired.echo), Bits(alone.echo));
    EXPECT_EQ(Bits(paired.error), Bits(alone.error));
    EXPECT_EQ(std::bit_cast<uint64_t>(paired.energy), std::bit_cast<uint64_t>(alone.energy));
}

}  // namespace

TEST(FilterPair, EachSideGivesItsBitsAloneAtEveryLevel)
{
    struct Case {
        const char* name;
        Kind a, b;
    };
    const Case cases[] = {{"speech beside speech", Kind::Speech, Kind::Speech},
                          {"wide beside subnormal", Kind::Wide, Kind::Subnormal},
                          {"halfway beside speech", Kind::Halfway, Kind::Speech},
                          {"speech beside halfway", Kind::Speech, Kind::Halfway},
                          {"halfway beside halfway", Kind::Halfway, Kind::Halfway}};
    std::string ran, missing;
    for (const ProcessorLevel level : kAllProcessorLevels) {
        if (!SetProcessorLevel(level)) {
            missing += std::string(" ") + ProcessorLevelName(level);
            continue;
        }
        if (!KernelMapAt(level).adaptingSubBlockPair)
            continue;
        ran += std::string(" ") + ProcessorLevelName(level);
        std::mt19937 rng(99);
        for (const Case& c : cases)
            for (const bool withHistory : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << ProcessorLevelName(level) << " " << c.name << (withHistory ? ", widened history" : ""));
                const Side sa = MakeSide(c.a, rng), sb = MakeSide(c.b, rng);
                SubBlockRun aloneA(sa, withHistory), aloneB(sb, withHistory), pairA(sa, withHistory),
                    pairB(sb, withHistory);
                // Three sub-blocks in a row, the widened taps handed on from one to the next; before the
                // third the taps are written from outside (a restore), which empties what was handed on.
                for (int k = 0; k < 3; ++k) {
                    SCOPED_TRACE(k);
                    if (k == 2)
                        for (SubBlockRun* r : {&aloneA, &aloneB, &pairA, &pairB}) {
                            r->result.taps[5] = -r->result.taps[5];
                            r->carried->taps = nullptr;
                        }
                    Alone(aloneA);
                    Alone(aloneB);
                    ASSERT_TRUE(FilterSubBlockPairKernel(pairA.Arguments(), pairB.Arguments()));
                    ExpectSame(aloneA.result, pairA.result);
                    ExpectSame(aloneB.result, pairB.result);
                    EXPECT_EQ(pairA.carried->taps,
                              aloneA.carried->taps == nullptr ? nullptr : pairA.result.taps.data());
                }
            }
    }
    SetProcessorLevel(DetectedProcessorLevel());
    ReportLevelsChecked("pair forms", ran, missing);
    EXPECT_FALSE(ran.empty());  // the plain pair form is in every map's plain row
}
