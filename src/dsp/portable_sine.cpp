// The sine: reduction by pi/2, a table-driven fast evaluation with a strict error bound, and the
// double-double one where that bound leaves the rounding open.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "dsp/double_double.h"
#include "dsp/portable_math.h"
#include "dsp/portable_sine_four.h"

// ---- Sine -----------------------------------------------------------------------------------------

// pi / 2 in four words (about 215 bits), so that the reduction keeps 100 bits even next to a multiple.
static constexpr double kHalfPi[4] = {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54, -0x1.f1976b7ed8fbcp-110,
                                      0x1.4cf98e804177dp-164};

// (-1)^k / (2k + 1)!, k = 0..14: sin r = r * sum over r^2k; |r| <= pi/4 leaves terms below 2^-110.
static constexpr DoubleDouble kSineSeries[] = {
    {0x1.0000000000000p+0, 0.0},
    {-0x1.5555555555555p-3, -0x1.5555555555555p-57},
    {0x1.1111111111111p-7, 0x1.1111111111111p-63},
    {-0x1.a01a01a01a01ap-13, -0x1.a01a01a01a01ap-73},
    {0x1.71de3a556c734p-19, -0x1.c154f8ddc6c00p-73},
    {-0x1.ae64567f544e4p-26, 0x1.c062e06d1f209p-80},
    {0x1.6124613a86d09p-33, 0x1.f28e0cc748ebep-87},
    {-0x1.ae7f3e733b81fp-41, -0x1.1d8656b0ee8cbp-97},
    {0x1.952c77030ad4ap-49, 0x1.ac981465ddc6cp-103},
    {-0x1.2f49b46814157p-57, -0x1.2650f61dbdcb4p-112},
    {0x1.71b8ef6dcf572p-66, -0x1.d043ae40c4647p-120},
    {-0x1.761b41316381ap-75, 0x1.3423c7d91404fp-130},
    {0x1.3f3ccdd165fa9p-84, -0x1.58ddadf344487p-139},
    {-0x1.d1ab1c2dccea3p-94, -0x1.054d0c78aea14p-149},
    {0x1.259f98b4358adp-103, 0x1.eaf8c39dd9bc5p-157},
};

// (-1)^k / (2k)!, k = 0..14: cos r = sum over r^2k.
static constexpr DoubleDouble kCosineSeries[] = {
    {0x1.0000000000000p+0, 0.0},
    {-0x1.0000000000000p-1, 0.0},
    {0x1.5555555555555p-5, 0x1.5555555555555p-59},
    {-0x1.6c16c16c16c17p-10, 0x1.f49f49f49f49fp-65},
    {0x1.a01a01a01a01ap-16, 0x1.a01a01a01a01ap-76},
    {-0x1.27e4fb7789f5cp-22, -0x1.cbbc05b4fa99ap-76},
    {0x1.1eed8eff8d898p-29, -0x1.2aec959e14c06p-83},
    {-0x1.93974a8c07c9dp-37, -0x1.05d6f8a2efd1fp-92},
    {0x1.ae7f3e733b81fp-45, 0x1.1d8656b0ee8cbp-101},
    {-0x1.6827863b97d97p-53, -0x1.eec01221a8b0bp-107},
    {0x1.e542ba4020225p-62, 0x1.ea72b4afe3c2fp-120},
    {-0x1.0ce396db7f853p-70, 0x1.aebcdbd20331cp-124},
    {0x1.f2cf01972f578p-80, -0x1.9ada5fcc1ab14p-135},
    {-0x1.88e85fc6a4e5ap-89, 0x1.71c37ebd16540p-143},
    {0x1.0a18a2635085dp-98, 0x1.b9e2e28e1aa54p-153},
};

static constexpr double kSineLimit = 0x1p40;

DoubleDouble PortableSineExtended(double x)
{
    const double ax = std::fabs(x);
    if (!(ax < kSineLimit))
        return {std::sin(x), 0.0};  // huge, infinite or NaN: outside what the generators produce
    if (x == 0.0)
        return {x, 0.0};  // keeps the sign of zero

    // r = ax - n pi/2 with each product n * word exact and the leading difference exact.
    const int64_t n = static_cast<int64_t>(ax * kSineTwoOverPi + 0.5);
    const double nd = static_cast<double>(n);
    DoubleDouble r = {ax, 0.0};
    for (const double word : kHalfPi) {
        const DoubleDouble p = TwoProd(nd, word);
        r = Add(r, {-p.hi, -p.lo});
    }

    const DoubleDouble w = Mul(r, r);
    DoubleDouble v = (n & 1) == 0 ? Mul(r, Polynomial(kSineSeries, 15, w)) : Polynomial(kCosineSeries, 15, w);
    if ((n & 2) != 0)
        v = Neg(v);
    if (x < 0.0)
        v = Neg(v);
    return v;
}


// ---- Fast sine -------------------------------------------------------------------------------------
//
// Reduction by pi/2 (Cody and Waite) to r in [-pi/4, pi/4], then a second reduction r = j/64 + s with
// |s| <= 1/128 and the table of S = sin(j/64), C = cos(j/64). Both sin r and cos r take the form
//   L cos s + M sin s = L + M s + (L (cos s - 1) + M (sin s - s)),
// with (L, M) = (S, C) for sin r and (C, -S) for cos r. L + M s is taken in two words, the bracket
// (below 2^-15 of the result) in double.


struct SineTableEntry {
    DoubleDouble sine;    // sin(j/64), within 2^-106 of it
    DoubleDouble cosine;  // cos(j/64)
};

// From scripts/portable_math_tables.py; j = 0..51 covers |r| <= pi/4 + 1/128.
static constexpr SineTableEntry kSineTable[52] = {
#include "dsp/portable_sine_table.inc"
};

static constexpr double kSineFastLimit = 8.0;

bool PortableSineFast(double x, double& result)
{
    const double ax = std::fabs(x);
    // Tiny arguments (sin x rounds to x there, and the cubes would underflow) and those beyond
    // 8 go to the full evaluation, as do NaN and infinity.
    if (!(ax >= 0x1p-200 && ax < kSineFastLimit))
        return false;

    // r = ax - n pi/2. n C1 is exact and so is ax - n C1: where n > 0, ax >= 0.5 and the difference is
    // a multiple of 2^-53 below 1 in magnitude. n C2 and n C3 are exact too. The words leave 2^-150 of
    // pi/2 out, so r is within 5 * 2^-150 + 2^-105 |r| of the exact difference.
    const int n = static_cast<int>(ax * kSineTwoOverPi + 0.5);
    const double nd = static_cast<double>(n);
    const double a = ax - nd * kSineHalfPiShort[0];
    DoubleDouble r = TwoSum(a, -(nd * kSineHalfPiShort[1]));
    r = TwoSum(r.hi, r.lo - nd * kSineHalfPiShort[2]);

    // sin is odd and cos even: continue with |r| and note the sign.
    bool negative = (n & 2) != 0;
    if (r.hi < 0.0) {
        r = Neg(r);
        if ((n & 1) == 0)
            negative = !negative;
    }
    if (x < 0.0)
        negative = !negative;

    // j nearest to 64 r.hi; 64 r.hi - j is exact (a multiple of ulp(64 r.hi) below 1), so s.hi is too.
    const double scaled = 64.0 * r.hi;
    const int j = static_cast<int>(scaled + 0.5);
    if (j > 51)
        return false;
    const DoubleDouble s = TwoSum((scaled - j) * 0.015625, r.lo);
    const SineTableEntry& entry = kSineTable[j];

    // cos s - 1 and sin s - s on |s| <= 1/128 (Taylor terms up to s^8 and s^9; the next are below
    // 2^-76 of the two polynomials), evaluated in double with s.hi.
    const double z = s.hi * s.hi;
    const double cosMinusOne = z * (-0.5 + z * (1.0 / 24.0 + z * (-1.0 / 720.0 + z * (1.0 / 40320.0))));
    const double sinMinusS = (z * s.hi) * (-1.0 / 6.0 + z * (1.0 / 120.0 + z * (-1.0 / 5040.0 + z * (1.0 / 362880.0))));

    const bool cosine = (n & 1) != 0;
    const DoubleDouble l = cosine ? entry.cosine : entry.sine;
    const DoubleDouble m = cosine ? Neg(entry.sine) : entry.cosine;
    const double lPart = l.hi * cosMinusOne;
    const double mPart = m.hi * sinMinusS;

    // L + M s + bracket: the leading words of L and M s summed exactly, the small words in double
    // (M.lo s.lo, below 2^-106 |M s|, is left out).
    const DoubleDouble p = TwoProd(m.hi, s.hi);
    const DoubleDouble sum = TwoSum(l.hi, p.hi);
    const double lo = sum.lo + ((l.lo + p.lo) + ((m.hi * s.lo + m.lo * s.hi) + (lPart + mPart)));
    const DoubleDouble v = QuickTwoSum(sum.hi, lo);

    // Error of the bracket: each polynomial within 4 roundings of its value (s.hi for s counts as one),
    // then the hi words of L and M for the constants, the two products and their sum, and four
    // additions of the small words: below 11 * 2^-53 < 2^-49 of |L (cos s - 1)| + |M (sin s - s)|. The
    // rest: the table (2^-106 of |L| and |M|), the small words' cross products and additions
    // (2^-101 (|L| + |M s|)), the reduction (2^-105 |r|, plus 2^-147 where n > 0), all within
    // 2^-100 (|L| + |M s| + |r|) + 2^-147.
    const double reductionError = n == 0 ? 0.0 : 0x1p-146;
    const double bound = 0x1p-48 * (std::fabs(lPart) + std::fabs(mPart)) +
                         0x1p-99 * (std::fabs(l.hi) + std::fabs(m.hi * s.hi) + r.hi) + reductionError;
    if (!RoundsUnambiguously(v, bound, result))
        return false;
    if (negative)
        result = -result;
    return true;
}

double PortableSine(double x)
{
    double result;
    if (PortableSineFast(x, result))
        return result;
    return PortableSineExtended(x).hi;
}

static_assert(sizeof(SineTableEntry) == 4 * sizeof(double), "table rows are read as four doubles");

const double* PortableSineTableRows() { return &kSineTable[0].sine.hi; }
