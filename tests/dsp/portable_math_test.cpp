#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dsp/portable_math.h"
#include "support/processor_levels.h"

namespace {

uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

// The generators' arguments, formed as the comfort-noise synthesis forms them.
double SeededLogArgument(uint32_t u1) { return (u1 + 0.5) * 0x1p-31; }
double SeededSineArgument(uint32_t u2) { return u2 * 2.9258361585438252e-09; }
double SharedLogArgument(uint32_t a, uint32_t b)
{
    const float p = static_cast<float>(2.0 * a * 3.0518509447574615e-05 - 1.0);
    const float q = static_cast<float>(2.0 * b * 3.0518509447574615e-05 - 1.0);
    return static_cast<double>(p) * p + static_cast<double>(q) * q;
}

uint32_t SeedNext(uint32_t seed) { return (seed * 69069u + 1u) & 0x7FFFFFFFu; }

// Compares the fast path, where it answers, and the public function with the double-double result,
// counting the arguments and the fast path's answers.
struct FastPathTally {
    long checked = 0;
    long hits = 0;
    long mismatches = 0;
};

void CheckFastPath(double x, FastPathTally& tally, bool (*fastForm)(double, double&), DoubleDouble (*extended)(double),
                   double (*publicForm)(double), const char* name)
{
    const uint64_t slow = Bits(extended(x).hi);
    double fast;
    const bool hit = fastForm(x, fast);
    ++tally.checked;
    tally.hits += hit;
    if ((hit && Bits(fast) != slow) || Bits(publicForm(x)) != slow) {
        ++tally.mismatches;
        ADD_FAILURE() << name << " differs at " << std::hexfloat << x;
    }
}

void CheckLog(double x, FastPathTally& tally)
{
    CheckFastPath(x, tally, PortableLogFast, PortableLogExtended, PortableLog, "log");
}

void CheckSine(double x, FastPathTally& tally)
{
    CheckFastPath(x, tally, PortableSineFast, PortableSineExtended, PortableSine, "sin");
}

}  // namespace

TEST(PortableMath, SpecialValuesAreExact)
{
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(Bits(PortableLog(1.0)), Bits(0.0));
    EXPECT_EQ(PortableLog(0.5), -0x1.62e42fefa39efp-1);
    EXPECT_EQ(PortableLog(0x1p-32), -0x1.62e42fefa39efp+4);  // -32 ln 2, correctly rounded
    EXPECT_EQ(PortableLog(0.0), -inf);
    EXPECT_EQ(PortableLog(inf), inf);
    EXPECT_TRUE(std::isnan(PortableLog(-1.0)));
    EXPECT_TRUE(std::isnan(PortableLog(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(PortableLog(0x1p-1074), -0x1.74385446d71c3p+9);  // subnormal: -1074 ln 2

    EXPECT_EQ(Bits(PortableSine(0.0)), Bits(0.0));
    EXPECT_EQ(Bits(PortableSine(-0.0)), Bits(-0.0));
    EXPECT_EQ(PortableSine(2.9258361585438252e-09), 2.9258361585438252e-09);  // sin x rounds to x this small
    EXPECT_EQ(PortableSine(0x1.921fb54442d18p+1), 0x1.1a62633145c07p-53);  // the double nearest pi
    EXPECT_EQ(PortableSine(0x1.921fb54442d18p+0), 1.0);
}

TEST(PortableMath, SymmetriesHoldBitForBit)
{
    for (const double x : {0.1, 1.0, 2.5, 3.14159, 4.7, 6.2831853}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(Bits(PortableSine(-x)), Bits(-PortableSine(x)));
    }
    for (int e = 1; e <= 60; ++e) {
        SCOPED_TRACE(e);
        EXPECT_EQ(Bits(PortableLog(std::ldexp(1.0, -e))), Bits(-PortableLog(std::ldexp(1.0, e))));
    }
}

// Arguments of the two generators whose exact logarithm or sine lies closest to a rounding boundary
// (found by the exhaustive sweep of runtime_math_check), with the correctly rounded results.
struct HardCase {
    const char* what;
    double x;
    double logOrSine;
    bool isLog;
};
const HardCase kHardCases[] = {
#include "portable_math_hard_cases.inc"
};

TEST(PortableMath, HardestGeneratorArgumentsRoundCorrectly)
{
    for (const HardCase& c : kHardCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Bits(c.isLog ? PortableLog(c.x) : PortableSine(c.x)), Bits(c.logOrSine));
        EXPECT_EQ(Bits((c.isLog ? PortableLogExtended(c.x) : PortableSineExtended(c.x)).hi), Bits(c.logOrSine));
        // Where the fast path answers at all (its bound is smallest for small reduced arguments),
        // it must give the same bits.
        double fast;
        if (c.isLog ? PortableLogFast(c.x, fast) : PortableSineFast(c.x, fast)) {
            EXPECT_EQ(Bits(fast), Bits(c.logOrSine));
        }
    }
}

// Fast path against the double-double evaluation on the generators' own sequences, an even spread
// over each generator's range and a stretch of the polar method's pairs; it must answer nearly all.
TEST(PortableMath, FastPathMatchesDoubleDoubleOnGeneratorArguments)
{
    constexpr int kCount = 60000;
    FastPathTally seededLog, seededSine, sharedLog;
    uint32_t seed = 777;
    for (int i = 0; i < kCount; ++i) {
        seed = SeedNext(seed);
        CheckLog(SeededLogArgument(seed), seededLog);
        seed = SeedNext(seed);
        CheckSine(SeededSineArgument(seed), seededSine);
    }
    for (uint32_t i = 0; i < kCount; ++i) {
        const uint32_t u = static_cast<uint32_t>((static_cast<uint64_t>(i) * 0x7FFFFFFFu) / (kCount - 1));
        CheckLog(SeededLogArgument(u), seededLog);
        CheckSine(SeededSineArgument(u), seededSine);
    }
    // Both ends of each range: the smallest arguments and those next to 1 (log) and 2 pi (sin).
    for (uint32_t u = 0; u < 2000; ++u) {
        CheckLog(SeededLogArgument(u), seededLog);
        CheckLog(SeededLogArgument(0x7FFFFFFFu - u), seededLog);
        CheckSine(SeededSineArgument(u), seededSine);
        CheckSine(SeededSineArgument(0x7FFFFFFFu - u), seededSine);
    }
    uint32_t state = 1;
    while (sharedLog.checked < 2 * kCount) {
        state = state * 214013u + 2531011u;
        const uint32_t a = (state >> 16) & 0x7FFFu;
        state = state * 214013u + 2531011u;
        const uint32_t b = (state >> 16) & 0x7FFFu;
        const double s = SharedLogArgument(a, b);
        if (s < 1.0)
            CheckLog(s, sharedLog);
    }
    // The smallest sums of squares, around the centre of the square.
    for (uint32_t a = 16380; a <= 16386; ++a)
        for (uint32_t b = 16380; b <= 16386; ++b)
            CheckLog(SharedLogArgument(a, b), sharedLog);

    for (const FastPathTally* t : {&seededLog, &seededSine, &sharedLog}) {
        EXPECT_EQ(t->mismatches, 0);
        EXPECT_GT(t->hits, t->checked * 99 / 100);
    }
}

// Outside the generators' sets: every binade of the log's range (through the subnormals and up to
// the largest doubles) with mantissas next to the table's boundaries, and the sine's fast range
// |x| < 8 with its multiples of pi/2, where the reduction cancels most.
TEST(PortableMath, FastPathMatchesDoubleDoubleBeyondTheGenerators)
{
    FastPathTally logs, sines;
    uint64_t walk = 0x9E3779B97F4A7C15ull;
    auto next = [&walk] {
        walk = walk * 6364136223846793005ull + 1442695040888963407ull;
        return walk >> 11;  // 53 random bits
    };
    for (int e = -1074; e <= 1023; ++e) {
        for (int k = 0; k < 24; ++k) {
            // Mantissas at and next to the boundaries of the table's 128 intervals, and random ones.
            const uint64_t mantissa = k < 8 ? ((next() % 128) << 45) + (k % 3) - 1 : next() & 0x000FFFFFFFFFFFFFull;
            const double m = std::bit_cast<double>((mantissa & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
            CheckLog(std::ldexp(m, e), logs);
        }
    }
    for (int i = 1; i < 4000; ++i) {
        const double x = 1.0 + i * 0x1p-40;  // 1 + tiny and 1 - tiny
        CheckLog(x, logs);
        CheckLog(2.0 - x, logs);
    }
    for (int i = 0; i < 100000; ++i) {
        const double x = (static_cast<double>(next()) * 0x1p-53 * 16.0 - 8.0);
        CheckSine(x, sines);
    }
    for (int n = 1; n <= 5; ++n) {
        const double nearest = n * 0x1.921fb54442d18p+0;
        double x = nearest;
        for (int k = 0; k < 200; ++k)
            x = std::nextafter(x, 0.0);
        for (int k = 0; k < 400; ++k, x = std::nextafter(x, 8.0)) {
            CheckSine(x, sines);
            CheckSine(-x, sines);
        }
    }
    EXPECT_EQ(logs.mismatches, 0);
    EXPECT_EQ(sines.mismatches, 0);
    EXPECT_GT(sines.hits, sines.checked * 99 / 100);
}

// The hard cases of the log (isLog) or of the sine, appended to x.
static void AddHardCases(std::vector<double>& x, bool isLog)
{
    for (const HardCase& c : kHardCases)
        if (c.isLog == isLog)
            x.push_back(c.x);
}

// The batched form gives the scalar bits (any NaN for a NaN) on the whole of x and on short counts,
// and writes nothing past the count.
static void ExpectBatchedIsScalar(const std::vector<double>& x, void (*many)(const double*, double*, int32_t),
                                  double (*one)(double))
{
    for (const int32_t count : {static_cast<int32_t>(x.size()), 1, 3, 5, 0}) {
        std::vector<double> batched(x.size() + 1, 1.25);
        many(x.data(), batched.data(), count);
        for (int32_t i = 0; i < count; ++i) {
            const double scalar = one(x[i]);
            if (std::isnan(scalar)) {
                ASSERT_TRUE(std::isnan(batched[i])) << std::hexfloat << x[i];
            } else {
                ASSERT_EQ(Bits(batched[i]), Bits(scalar)) << std::hexfloat << x[i];
            }
        }
        EXPECT_EQ(batched[count], 1.25) << "wrote past the count";
    }
}

// The batched logarithm (four lanes at a time at the AVX2 level), at every level, against the scalar one, bit
// for bit: special and out-of-range arguments beside ordinary ones in the same group of four, every
// binade with mantissas at the table's boundaries, arguments next to 1 on both sides, the generators'
// own arguments, the hardest cases, and counts that leave a partial group.
TEST(PortableMath, BatchedLogIsTheScalarLogBitForBit)
{
    std::vector<double> x = {0.0, -0.0, -1.0, std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                             0x1p-1074, 0x1p-1023, 0x1p-1022, std::numeric_limits<double>::max(), 1.0, 0.5,
                             2.0, 0.75, std::nextafter(1.0, 0.0), std::nextafter(1.0, 2.0)};
    uint64_t walk = 0x2545F4914F6CDD1Dull;
    auto next = [&walk] {
        walk = walk * 6364136223846793005ull + 1442695040888963407ull;
        return walk >> 11;
    };
    for (int e = -1074; e <= 1023; ++e)
        for (int k = 0; k < 12; ++k) {
            const uint64_t mantissa = k < 6 ? ((next() % 128) << 45) + (k % 3) - 1 : next();
            const double m = std::bit_cast<double>((mantissa & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
            x.push_back(std::ldexp(m, e));
            x.push_back(-std::ldexp(m, e));
        }
    for (int i = 1; i < 3000; ++i) {
        x.push_back(1.0 + i * 0x1p-44);
        x.push_back(1.0 - i * 0x1p-45);
    }
    uint32_t seed = 777, state = 1;
    for (int i = 0; i < 40000; ++i) {
        seed = SeedNext(seed);
        x.push_back(SeededLogArgument(seed));
        state = state * 214013u + 2531011u;
        const uint32_t a = (state >> 16) & 0x7FFFu;
        state = state * 214013u + 2531011u;
        x.push_back(SharedLogArgument(a, (state >> 16) & 0x7FFFu));
    }
    for (int i = 0; i < 20000; ++i)
        x.push_back(std::bit_cast<double>(next() << 11 | (next() & 0x7FF)));  // any bit pattern
    AddHardCases(x, true);
    ForEachProcessorLevel([&](ProcessorLevel) { ExpectBatchedIsScalar(x, PortableLogMany, PortableLog); });
}

TEST(PortableMath, BatchedSineIsTheScalarSineBitForBit)
{
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> x = {0.0, -0.0, inf, -inf, std::numeric_limits<double>::quiet_NaN(), 0x1p-1074,
                             0x1p-200, std::nextafter(0x1p-200, 0.0), 8.0, std::nextafter(8.0, 0.0), -8.0,
                             1e300, 0x1p40, 0.7853981633974483, 1.5707963267948966, 3.141592653589793,
                             4.71238898038469, 6.283185307179586};
    uint64_t walk = 0x9E3779B97F4A7C15ull;
    auto next = [&walk] {
        walk = walk * 6364136223846793005ull + 1442695040888963407ull;
        return walk >> 11;
    };
    // Around every multiple of pi/4 and every table point j/64 of the reduced argument, both signs.
    for (int k = 0; k <= 10; ++k)
        for (int j = -2; j <= 2; ++j) {
            const double at = k * 0.7853981633974483 + j * 0x1p-40;
            x.push_back(at);
            x.push_back(-at);
        }
    for (int j = 0; j <= 52; ++j)
        for (const double d : {-0x1p-7, -0x1p-30, 0.0, 0x1p-30, 0x1p-7}) {
            x.push_back(j / 64.0 + d);
            x.push_back(1.5707963267948966 + j / 64.0 + d);
        }
    uint32_t seed = 777;
    for (int i = 0; i < 40000; ++i) {
        seed = SeedNext(seed);
        x.push_back(SeededSineArgument(seed));
    }
    for (uint32_t u = 0; u < 4000; ++u) {
        x.push_back(SeededSineArgument(u));
        x.push_back(SeededSineArgument(0x7FFFFFFFu - u));
    }
    for (int i = 0; i < 20000; ++i) {
        x.push_back(std::bit_cast<double>(next() << 11 | (next() & 0x7FF)));  // any bit pattern
        x.push_back(std::ldexp(static_cast<double>(next()), -50));            // 0 .. 8
    }
    AddHardCases(x, false);
    ForEachProcessorLevel([&](ProcessorLevel) { ExpectBatchedIsScalar(x, PortableSineMany, PortableSine); });
}
