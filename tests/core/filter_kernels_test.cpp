// Every filter kernel against the scalar reference, bit for bit, on data chosen to break a kernel that
// reorders, fuses or flushes: wide exponent ranges, subnormals, cancelling signs, and lane-7 steps
// built to land exactly on a float rounding boundary in double.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/filter/filter_kernels.h"
#include "dsp/processor_level.h"
#include "core/filter/filter_sample.h"
#include "dsp/block_stats.h"
#include "support/filter_reference.h"
#include "support/processor_levels.h"

namespace {

constexpr auto& kKernels = kAllProcessorLevels;

// Forces one kernel for the scope, back to the process default afterwards.
struct ForcedKernel {
    explicit ForcedKernel(ProcessorLevel k) : ok(SetProcessorLevel(k))
    {
        if (!ok)
            ReportSkippedLevel(k);
    }
    ~ForcedKernel() { SetProcessorLevel(DetectedProcessorLevel()); }
    bool ok;
};

uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

std::vector<uint32_t> Bits(const std::vector<float>& v)
{
    std::vector<uint32_t> b(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        b[i] = std::bit_cast<uint32_t>(v[i]);
    return b;
}

// A float with random sign, mantissa and a binary exponent drawn from [lo, hi]; exponents below -126
// give subnormals (or zero).
float WideFloat(std::mt19937& rng, int lo, int hi)
{
    std::uniform_int_distribution<int> exponent(lo, hi);
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    const float f = std::ldexp(mantissa(rng), exponent(rng));
    return (rng() & 1) ? -f : f;
}

struct Data {
    std::vector<float> x, w;
};

// The kinds of data the kernels must agree on.
enum class Kind { Speech, Wide, Subnormal, Cancelling, Huge };

Data MakeData(Kind kind, int n, std::mt19937& rng)
{
    Data d{std::vector<float>(n + 1), std::vector<float>(n)};
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::uniform_real_distribution<float> tap(-0.5f, 0.5f);
    for (int j = 0; j <= n; ++j) {
        float x = 0.0f, w = 0.0f;
        switch (kind) {
        case Kind::Speech:
            x = static_cast<float>(sample(rng));
            w = tap(rng) * (j < n ? std::exp(-j / 60.0f) : 1.0f);
            break;
        case Kind::Wide:
            x = WideFloat(rng, -60, 40);
            w = WideFloat(rng, -60, 40);
            break;
        case Kind::Subnormal:
            // Products near the bottom of float and sums that stay subnormal in lane 7.
            x = WideFloat(rng, -80, -40);
            w = WideFloat(rng, -100, -60);
            if (j % 5 == 0)
                w = WideFloat(rng, -149, -127);
            break;
        case Kind::Cancelling:
            // Equal magnitudes with alternating signs every group, so every lane returns near zero.
            x = static_cast<float>(sample(rng) | 1);
            w = WideFloat(rng, -20, 10);
            break;
        case Kind::Huge:
            // Lane 7 passes the float range and saturates; the double lanes do not.
            x = WideFloat(rng, 50, 64);
            w = WideFloat(rng, 50, 64);
            break;
        }
        d.x[j] = x;
        if (j < n)
            d.w[j] = w;
    }
    if (kind == Kind::Cancelling)
        for (int j = 8; j < n; ++j)
            if ((j / 8) % 2 == 1) {
                d.x[j] = -d.x[j - 8];
                d.w[j] = d.w[j - 8];
            }
    return d;
}

// The reference lanes with lane 7 as a bare float multiply-add chain: what a kernel without the check
// would give.
double UncheckedFusedDot(int n, const float* x, const float* w)
{
    double lanes[7] = {};
    float lane7 = 0.0f;
    for (int j = 0; j < n; j += 8) {
        for (int l = 0; l < 7; ++l)
            lanes[l] += static_cast<double>(x[j + l]) * w[j + l];
        lane7 = std::fma(x[j + 7], w[j + 7], lane7);
    }
    double sum = lane7;
    for (int l = 6; l >= 0; --l)
        sum += lanes[l];
    return sum;
}

// Lane-7 steps in threes: set the partial sum to q = 2^e, add a product that lands the double sum on
// a float midpoint, and take q away again. With x w = (2^36 + 1) 2^(e - 60) = 2^(e - 24) + 2^(e - 60)
// the double sum drops the last term and lands on the midpoint between q and its upper neighbour,
// which rounds to even (q); the exact sum lies above it, so a float multiply-add gives the neighbour.
// Below the normal range the float spacing is 2^-149 and the product is (2^36 + 1) 2^-186 instead
// (4097 x 16773121 = 2^36 + 1). Exponents rise along the list, so whatever an unchecked chain leaves
// behind after one triple is absorbed by the next and the last halfway step decides.
struct Step {
    float x, w;
};

std::vector<Step> HalfwaySteps()
{
    std::vector<Step> steps;
    for (int e = -132; e <= 100; e += 3) {
        const float sign = (e / 3) % 2 ? -1.0f : 1.0f;
        const int productExponent = e >= -126 ? e - 60 : -186;
        const Step set{sign * std::ldexp(1.0f, e / 2), std::ldexp(1.0f, e - e / 2)};
        steps.push_back(set);
        steps.push_back({sign * std::ldexp(4097.0f, productExponent / 2),
                         std::ldexp(16773121.0f, productExponent - productExponent / 2)});
        steps.push_back({-set.x, set.w});  // back to exactly zero
    }
    return steps;
}

}  // namespace

TEST(FilterKernels, EveryKernelGivesTheScalarBits)
{
    struct Case { const char* name; Kind kind; int n; };
    const Case cases[] = {{"speech", Kind::Speech, 512},  {"wide", Kind::Wide, 512},
                          {"subnormal", Kind::Subnormal, 512}, {"cancelling", Kind::Cancelling, 512},
                          {"huge", Kind::Huge, 512},      {"short", Kind::Wide, 8},
                          {"odd groups", Kind::Wide, 8 * 37}, {"several chunks", Kind::Speech, 3040}};
    for (const ProcessorLevel kernel : kKernels) {
        ForcedKernel forced(kernel);
        if (!forced.ok)
            continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << ProcessorLevelName(kernel) << " " << c.name);
            std::mt19937 rng(1000 + c.n + static_cast<int>(c.kind));
            for (int trial = 0; trial < 8; ++trial) {
                const Data d = MakeData(c.kind, c.n, rng);
                const float* xNext = d.x.data();   // the next sample's history, one entry newer
                const float* x = d.x.data() + 1;
                const float g = trial % 2 ? WideFloat(rng, -30, -10) : std::ldexp(1.0f, -149) * (trial + 1);
                EXPECT_EQ(Bits(FilterDot(c.n, x, d.w.data())), Bits(FilterDotScalar(c.n, x, d.w.data())));

                std::vector<float> expected = d.w, taps = d.w, fused = d.w;
                FilterUpdateScalar(g, c.n, x, expected.data());
                FilterUpdate(g, c.n, x, taps.data());
                EXPECT_EQ(Bits(taps), Bits(expected));

                const double y = FilterUpdateDot(g, c.n, x, fused.data(), xNext);
                EXPECT_EQ(Bits(fused), Bits(expected));
                EXPECT_EQ(Bits(y), Bits(FilterDotScalar(c.n, xNext, expected.data())));
            }
        }
        const float one[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        float w[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        EXPECT_EQ(FilterDot(0, one, one), 0.0);
        EXPECT_EQ(FilterDot(-8, one, one), 0.0);
        EXPECT_EQ(FilterUpdateDot(1.0f, 0, one, w, one), 0.0);
        EXPECT_EQ(w[0], 1.0f);
    }
}

TEST(FilterKernels, LaneSevenHalfwayStepsKeepTheDoubleRounding)
{
    const std::vector<Step> lane7 = HalfwaySteps();
    for (size_t t = 0; t < lane7.size(); t += 3) {
        const float q = lane7[t].x * lane7[t].w;
        const Step half = lane7[t + 1];
        const float reference = static_cast<float>(static_cast<double>(q) + static_cast<double>(half.x) * half.w);
        ASSERT_EQ(reference, q) << t;
        ASSERT_NE(std::fma(half.x, half.w, q), reference) << t;  // a real halfway case
    }
    ASSERT_GT(lane7.size(), 3u * 70);

    // The same boundary in the update, w + g x with w = 2^e: one gain for normal taps, one for subnormal.
    struct UpdateCase { float g; std::vector<float> x, w; };
    UpdateCase updates[2] = {{4097.0f, {}, {}}, {std::ldexp(4097.0f, -93), {}, {}}};
    for (int e = -66; e < -66 + 8 * 20; ++e) {
        updates[0].w.push_back(((e & 1) ? -1.0f : 1.0f) * std::ldexp(1.0f, e));
        updates[0].x.push_back(((e & 1) ? -1.0f : 1.0f) * std::ldexp(16773121.0f, e - 60));
    }
    for (int e = -132; e < -132 + 16; ++e) {
        const int clamped = e > -127 ? -127 : e;
        updates[1].w.push_back(((e & 1) ? -1.0f : 1.0f) * std::ldexp(1.0f, clamped));
        updates[1].x.push_back(((e & 1) ? -1.0f : 1.0f) * std::ldexp(16773121.0f, -93));
    }
    for (const UpdateCase& u : updates)
        for (size_t j = 0; j < u.w.size(); ++j)
            ASSERT_NE(std::fma(u.g, u.x[j], u.w[j]),
                      static_cast<float>(u.w[j] + static_cast<double>(u.g) * u.x[j])) << j;

    // Each dot product ends on a halfway step placed at every offset within a chunk (first group, inside
    // a block of four, tail groups, later chunks); the other lanes carry products small enough not to
    // hide a one-ulp difference in lane 7.
    std::mt19937 rng(99);
    for (const ProcessorLevel kernel : kKernels) {
        ForcedKernel forced(kernel);
        if (!forced.ok)
            continue;
        for (const UpdateCase& u : updates) {
            std::vector<float> expected = u.w, taps = u.w;
            FilterUpdateScalar(u.g, static_cast<int32_t>(u.w.size()), u.x.data(), expected.data());
            FilterUpdate(u.g, static_cast<int32_t>(u.w.size()), u.x.data(), taps.data());
            EXPECT_EQ(Bits(taps), Bits(expected)) << ProcessorLevelName(kernel);
        }
        for (int trial = 0; trial < 40; ++trial) {
            const int start = static_cast<int>(rng() % 80);
            const int triples = static_cast<int>(rng() % 30);
            const int groups = start + 3 * triples + 2;
            const int first = 3 * static_cast<int>(rng() % (lane7.size() / 3 - triples));
            SCOPED_TRACE(testing::Message() << ProcessorLevelName(kernel) << " groups " << groups << " from " << first);
            std::vector<float> x(8 * groups + 1), w(8 * groups);
            for (int j = 0; j < 8 * groups; ++j) {
                x[j + 1] = WideFloat(rng, -70, -60);
                w[j] = WideFloat(rng, -80, -70);
            }
            for (int k = 0; k < groups; ++k) {
                const int at = k - start;
                const Step s = at < 0 ? Step{0.0f, 0.0f} : lane7[first + at];
                x[1 + 8 * k + 7] = s.x;
                w[8 * k + 7] = s.w;
            }
            const int n = 8 * groups;
            const double reference = FilterDotScalar(n, x.data() + 1, w.data());
            ASSERT_NE(Bits(UncheckedFusedDot(n, x.data() + 1, w.data())), Bits(reference));
            EXPECT_EQ(Bits(FilterDot(n, x.data() + 1, w.data())), Bits(reference));
            // The same taps reached through an update of zero gain.
            std::vector<float> fused = w;
            EXPECT_EQ(Bits(FilterUpdateDot(0.0f, n, x.data(), fused.data(), x.data() + 1)), Bits(reference));
        }
    }
}

// Sub-blocks that hand their widened taps on give what each gives alone: adapting and not, in every
// order, and after the taps were written from outside and the copy emptied.
TEST(FilterKernels, SubBlocksHandingOnTheirWidenedTapsGiveTheSameBits)
{
    std::mt19937 rng(5);
    for (const ProcessorLevel kernel : kKernels) {
        ForcedKernel forced(kernel);
        if (!forced.ok)
            continue;
        SCOPED_TRACE(ProcessorLevelName(kernel));
        const Data d = MakeData(Kind::Speech, 512 + 15 + 16 * 8, rng);
        std::vector<float> carriedTaps(d.w.begin(), d.w.begin() + 512), aloneTaps = carriedTaps;
        auto carried = std::make_unique<WideTaps>();
        carried->taps = nullptr;
        const bool adapts[] = {true, false, false, true, true, false, true, false};
        for (int k = 0; k < 8; ++k) {
            SCOPED_TRACE(k);
            if (k == 5) {  // written from outside, as a restore from the backup does
                for (int j = 0; j < 512; j += 7)
                    carriedTaps[j] = aloneTaps[j] = -carriedTaps[j];
                carried->taps = nullptr;
            }
            std::vector<int16_t> near(16);
            for (int16_t& v : near)
                v = static_cast<int16_t>(rng());
            const float* x0 = d.x.data() + 15 + 16 * (7 - k);  // later sub-blocks read newer entries
            std::vector<float> echo(16), error(16), echoAlone(16), errorAlone(16);
            double energy = -1.0, energyAlone = -2.0;
            const bool ran = FilterSubBlockKernel(near.data(), x0, carriedTaps.data(), 1e-9f, adapts[k], echo.data(),
                                                  error.data(), &energy, nullptr, carried.get());
            if (!ran) {
                EXPECT_EQ(carried->taps, nullptr);
                break;
            }
            FilterSubBlockKernel(near.data(), x0, aloneTaps.data(), 1e-9f, adapts[k], echoAlone.data(),
                                 errorAlone.data(), &energyAlone);
            EXPECT_EQ(carried->taps, carriedTaps.data());
            EXPECT_EQ(Bits(carriedTaps), Bits(aloneTaps));
            EXPECT_EQ(Bits(echo), Bits(echoAlone));
            EXPECT_EQ(Bits(error), Bits(errorAlone));
            EXPECT_EQ(Bits(energy), Bits(energyAlone));
        }
    }
}

// The sub-block form against the filter's reference loop: 16 samples over 512 taps, each update in
// force for the next estimate.
TEST(FilterKernels, SubBlockFormGivesTheReferenceLoopBits)
{
    struct Case { const char* name; Kind kind; float step; bool adapt; bool halfway; };
    const Case cases[] = {{"speech", Kind::Speech, 1.0f / 4e9f, true, false},
                          {"wide", Kind::Wide, 1e-6f, true, false},
                          {"subnormal", Kind::Subnormal, 1e-3f, true, false},
                          {"not adapting", Kind::Speech, 1.0f / 4e9f, false, false},
                          {"wide, not adapting", Kind::Wide, 1e-6f, false, false},  // limits both ways
                          {"halfway", Kind::Subnormal, 0.0f, true, true},
                          {"halfway, not adapting", Kind::Subnormal, 0.0f, false, true}};
    const std::vector<Step> steps = HalfwaySteps();
    std::mt19937 rng(4242);
    int ran = 0;
    for (const ProcessorLevel kernel : kKernels) {
        ForcedKernel forced(kernel);
        if (!forced.ok)
            continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << ProcessorLevelName(kernel) << " " << c.name);
            const Data d = MakeData(c.kind, 512 + 15, rng);
            std::vector<float> window(d.x.begin(), d.x.begin() + 512 + 15);
            std::vector<float> taps(d.w.begin(), d.w.begin() + 512);
            if (c.halfway) {
                // Lane 7 of the even groups only, each reading one value for all 16 samples, so every
                // estimate ends on a halfway step; a zero step keeps the taps as they are.
                const size_t first = 3 * (rng() % (steps.size() / 3 - 11));
                for (int k = 0; k < 64; ++k) {
                    taps[8 * k + 7] = 0.0f;
                    if (k % 2 == 1)
                        continue;
                    const Step s = steps[first + k / 2];
                    taps[8 * k + 7] = s.w;
                    for (int m = 8 * k - 8; m <= 8 * k + 7; ++m)
                        window[15 + m] = s.x;
                }
            }
            std::vector<int16_t> near(16);
            for (int16_t& v : near)
                v = static_cast<int16_t>(rng());
            const float* x0 = window.data() + 15;

            std::vector<float> expectedTaps = taps, echo(16), error(16), expectedEcho(16), expectedError(16);
            double y = FilterDotScalar(512, x0, expectedTaps.data());
            for (int i = 0; i < 16; ++i) {
                const float g = FilterSampleStep(y, near[i], c.step, expectedEcho[i], expectedError[i]);
                if (c.adapt)
                    FilterUpdateScalar(g, 512, x0 - i, expectedTaps.data());
                if (i < 15)  // the window starts at x0 - 15: no estimate after the last sample
                    y = FilterDotScalar(512, x0 - i - 1, expectedTaps.data());
            }
            const std::vector<float> startTaps = taps;
            double energy = -1.0;
            if (!FilterSubBlockKernel(near.data(), x0, taps.data(), c.step, c.adapt, echo.data(), error.data(),
                                      &energy))
                continue;
            ++ran;
            EXPECT_EQ(Bits(energy), Bits(BlockEnergyFInterleaved(expectedTaps.data(), 512)));
            EXPECT_EQ(Bits(taps), Bits(expectedTaps));
            EXPECT_EQ(Bits(echo), Bits(expectedEcho));
            EXPECT_EQ(Bits(error), Bits(expectedError));

            // The same with the history widened beforehand over a longer stretch, placed where it holds
            // the window and where it does not.
            for (const int offset : {0, 40, kWideFarHistoryLength - 527, kWideFarHistoryLength - 526, -1}) {
                SCOPED_TRACE(offset);
                std::vector<float> stretch(3 * kWideFarHistoryLength, 3.0f);
                const int at = kWideFarHistoryLength;  // the window's place in the stretch
                std::copy(window.begin(), window.end(), stretch.begin() + at);
                auto wide = std::make_unique<WideFarHistory>();
                ASSERT_TRUE(PrepareWideFarHistory(stretch.data() + at - offset, *wide));
                std::vector<float> again = startTaps, echoAgain(16), errorAgain(16);
                double energyAgain = -1.0;
                ASSERT_TRUE(FilterSubBlockKernel(near.data(), stretch.data() + at + 15, again.data(), c.step, c.adapt,
                                                 echoAgain.data(), errorAgain.data(), &energyAgain, wide.get()));
                EXPECT_EQ(Bits(energyAgain), Bits(energy));
                EXPECT_EQ(Bits(again), Bits(expectedTaps));
                EXPECT_EQ(Bits(echoAgain), Bits(expectedEcho));
                EXPECT_EQ(Bits(errorAgain), Bits(expectedError));
            }
        }
    }
    if (ProcessorLevelAvailable(ProcessorLevel::Avx2Fma)) {
        EXPECT_GT(ran, 0);
    }
}

// Every estimate of a sub-block, adapting or not, ends on a halfway step below the sample range, where
// the limit cannot hide it: lane 7 of group 0 gives 1024 and of group 2 adds 2^-14 + 2^-50, which the
// double sum puts on the midpoint between 1024 and its upper neighbour (it rounds to even, 1024),
// while a float multiply-add gives the neighbour. The gain is zero, so the taps stay.
TEST(FilterKernels, SubBlockKeepsTheDoubleRoundingOfAHalfwayStep)
{
    std::vector<float> window(512 + 15, 0.0f), taps(512, 0.0f);
    float* x0 = window.data() + 15;
    for (int m = -8; m <= 7; ++m)
        x0[m] = 32.0f;                      // tap 7 reads x0[7 - i] for sample i
    for (int m = 8; m <= 23; ++m)
        x0[m] = std::ldexp(4097.0f, -25);   // tap 23 reads x0[23 - i]
    taps[7] = 32.0f;
    taps[23] = std::ldexp(16773121.0f, -25);
    const std::vector<int16_t> near(16, 0);
    ASSERT_EQ(static_cast<float>(1024.0 + static_cast<double>(x0[23]) * taps[23]), 1024.0f);
    ASSERT_NE(std::fma(x0[23], taps[23], 1024.0f), 1024.0f);
    for (const ProcessorLevel kernel : kKernels) {
        ForcedKernel forced(kernel);
        if (!forced.ok)
            continue;
        for (const bool adapt : {true, false}) {
            SCOPED_TRACE(testing::Message() << ProcessorLevelName(kernel) << (adapt ? " adapting" : " fixed"));
            std::vector<float> t = taps, echo(16), error(16);
            double energy = 0.0;
            if (!FilterSubBlockKernel(near.data(), x0, t.data(), 0.0f, adapt, echo.data(), error.data(), &energy))
                continue;
            for (int i = 0; i < 16; ++i)
                EXPECT_EQ(echo[i], 1024.0f) << i;
            EXPECT_EQ(Bits(t), Bits(taps));
        }
    }
}

TEST(FilterKernels, ForcingAKernelIsRefusedOnlyWhenItCannotRun)
{
    EXPECT_TRUE(ProcessorLevelAvailable(ProcessorLevel::Baseline));
    EXPECT_TRUE(ProcessorLevelAvailable(DetectedProcessorLevel()));
    for (const ProcessorLevel kernel : kKernels) {
        SCOPED_TRACE(ProcessorLevelName(kernel));
        ForcedKernel forced(kernel);
        EXPECT_EQ(forced.ok, ProcessorLevelAvailable(kernel));
        if (forced.ok) {
            EXPECT_EQ(ActiveProcessorLevel(), kernel);
        }
    }
    EXPECT_EQ(ActiveProcessorLevel(), DetectedProcessorLevel());
#if defined(__x86_64__)
    EXPECT_TRUE(ProcessorLevelAvailable(ProcessorLevel::Sse2));  // every x86-64 processor has it
    EXPECT_FALSE(SetProcessorLevel(ProcessorLevel::Neon));  // another architecture's level
#elif defined(__aarch64__)
    EXPECT_EQ(DetectedProcessorLevel(), ProcessorLevel::Neon);  // every AArch64 processor has it
    for (const ProcessorLevel x86 : {ProcessorLevel::Sse2, ProcessorLevel::Avx2Fma, ProcessorLevel::Avx512})
        EXPECT_FALSE(SetProcessorLevel(x86));
#endif
}

TEST(FilterKernels, DotMatchesTheLaneOrderBitForBitOnRandomData)
{
    std::mt19937 rng(20240611);
    struct Case { int n; float xScale, wScale; };
    for (const Case c : {Case{8, 1.0f, 1.0f}, {64, 32768.0f, 0.5f}, {512, 32768.0f, 0.05f}, {512, 3e4f, 1e-3f},
                         {3120 - 8 * 10, 100.0f, 100.0f}}) {
        SCOPED_TRACE(c.n);
        for (int trial = 0; trial < 20; ++trial) {
            const std::vector<float> x = RandomFloats(rng, c.n, c.xScale);
            const std::vector<float> w = RandomFloats(rng, c.n, c.wScale);
            const double expected = SlowDot(c.n, x.data(), w.data());
            EXPECT_EQ(FilterDotScalar(c.n, x.data(), w.data()), expected);
            EXPECT_EQ(FilterDot(c.n, x.data(), w.data()), expected);
        }
    }
    const float one[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(FilterDot(0, one, one), 0.0);
    EXPECT_EQ(FilterDot(-8, one, one), 0.0);
}

TEST(FilterKernels, LaneSevenIsSinglePrecisionAndTheLanesAddFromSevenDown)
{
    // 1 + 2^-30 is lost in a float partial sum, kept in a double one.
    std::vector<float> x(16, 0.0f), w(16, 0.0f);
    x[7] = 1.0f;  w[7] = 1.0f;
    x[15] = 1.0f; w[15] = 0x1p-30f;
    EXPECT_EQ(FilterDot(16, x.data(), w.data()), 1.0);
    double allDouble = 0.0;
    for (int j = 0; j < 16; ++j)
        allDouble += static_cast<double>(x[j]) * w[j];
    EXPECT_EQ(allDouble, 1.0 + 0x1p-30);
    EXPECT_NE(FilterDot(16, x.data(), w.data()), allDouble);

    // The same products in lane 3 keep the small term.
    std::vector<float> x3(16, 0.0f), w3(16, 0.0f);
    x3[3] = 1.0f;  w3[3] = 1.0f;
    x3[11] = 1.0f; w3[11] = 0x1p-30f;
    EXPECT_EQ(FilterDot(16, x3.data(), w3.data()), 1.0 + 0x1p-30);

    // Lane 7 adds the exact product and rounds once: -2 + 3 x (1 + 2^-23) = 1 + 3 x 2^-23 is a float,
    // but the product alone is not, and rounding it first would give 1 + 4 x 2^-23.
    std::vector<float> xr(16, 0.0f), wr(16, 0.0f);
    xr[7] = -2.0f; wr[7] = 1.0f;
    xr[15] = 3.0f; wr[15] = 1.0f + 0x1p-23f;
    EXPECT_EQ(FilterDot(16, xr.data(), wr.data()), 1.0 + 3 * 0x1p-23);

    // P7 = 1, P6 = 2^53, P0 = -2^53: from lane 7 down the 1 is absorbed, from lane 0 up it survives.
    std::vector<float> xo(8, 0.0f), wo(8, 0.0f);
    xo[7] = 1.0f;        wo[7] = 1.0f;
    xo[6] = 0x1p27f;     wo[6] = 0x1p26f;
    xo[0] = -0x1p27f;    wo[0] = 0x1p26f;
    EXPECT_EQ(FilterDot(8, xo.data(), wo.data()), 0.0);
}

TEST(FilterKernels, UpdateRoundsOnlyTheSum)
{
    // g x x = 1 + 2^-11 + 2^-24 is not a float; w + g x x = 2^-11 + 2^-24 is.
    float w[8] = {-1.0f, 0, 0, 0, 0, 0, 0, 0};
    const float x[8] = {1.0f + 0x1p-12f, 1, 2, 3, 4, 5, 6, 7};
    const float g = 1.0f + 0x1p-12f;
    FilterUpdate(g, 8, x, w);
    EXPECT_EQ(w[0], 0x1p-11f + 0x1p-24f);
    for (int j = 1; j < 8; ++j)
        EXPECT_EQ(w[j], static_cast<float>(g * static_cast<double>(x[j])));

    std::mt19937 rng(7);
    std::vector<float> taps = RandomFloats(rng, 512, 0.1f);
    const std::vector<float> hist = RandomFloats(rng, 512, 30000.0f);
    std::vector<float> expected = taps;
    const float gain = -3.7e-7f;
    for (int j = 0; j < 512; ++j)
        expected[j] = static_cast<float>(static_cast<double>(expected[j]) + static_cast<double>(gain) * hist[j]);
    FilterUpdate(gain, 512, hist.data(), taps.data());
    EXPECT_EQ(taps, expected);
}
