// The natural logarithm: a table-driven fast evaluation with a strict error bound, and the
// double-double one where that bound leaves the rounding open.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "dsp/double_double.h"
#include "dsp/portable_log_four.h"
#include "dsp/portable_math.h"

// ---- Natural logarithm ----------------------------------------------------------------------------

static constexpr DoubleDouble kLn2 = kLn2Words;

// 2 / (2k + 1), k = 0..21: ln(m) = f * sum (2 / (2k+1)) f^2k with f = (m - 1) / (m + 1). With |f| below
// 0.1716 the omitted terms are below 2^-106 of the sum.
static constexpr DoubleDouble kAtanhSeries[] = {
    {0x1.0000000000000p+1, 0.0},
    {0x1.5555555555555p-1, 0x1.5555555555555p-55},
    {0x1.999999999999ap-2, -0x1.999999999999ap-56},
    {0x1.2492492492492p-2, 0x1.2492492492492p-56},
    {0x1.c71c71c71c71cp-3, 0x1.c71c71c71c71cp-57},
    {0x1.745d1745d1746p-3, -0x1.745d1745d1746p-58},
    {0x1.3b13b13b13b14p-3, -0x1.3b13b13b13b14p-57},
    {0x1.1111111111111p-3, 0x1.1111111111111p-59},
    {0x1.e1e1e1e1e1e1ep-4, 0x1.e1e1e1e1e1e1ep-60},
    {0x1.af286bca1af28p-4, 0x1.af286bca1af28p-58},
    {0x1.8618618618618p-4, 0x1.8618618618618p-58},
    {0x1.642c8590b2164p-4, 0x1.642c8590b2164p-59},
    {0x1.47ae147ae147bp-4, -0x1.eb851eb851eb8p-60},
    {0x1.2f684bda12f68p-4, 0x1.2f684bda12f68p-58},
    {0x1.1a7b9611a7b96p-4, 0x1.1a7b9611a7b96p-60},
    {0x1.0842108421084p-4, 0x1.0842108421084p-59},
    {0x1.f07c1f07c1f08p-5, -0x1.f07c1f07c1f08p-60},
    {0x1.d41d41d41d41dp-5, 0x1.0750750750750p-59},
    {0x1.bacf914c1bad0p-5, -0x1.bacf914c1bad0p-59},
    {0x1.a41a41a41a41ap-5, 0x1.0690690690690p-59},
    {0x1.8f9c18f9c18fap-5, -0x1.f3831f3831f38p-60},
    {0x1.7d05f417d05f4p-5, 0x1.7d05f417d05f4p-61},
};

DoubleDouble PortableLogExtended(double x)
{
    if (!(x > 0.0)) {
        if (x == 0.0)
            return {-std::numeric_limits<double>::infinity(), 0.0};
        return {std::numeric_limits<double>::quiet_NaN(), 0.0};  // negative or NaN
    }
    if (x == std::numeric_limits<double>::infinity())
        return {x, 0.0};

    // x = 2^e * m with m in [sqrt(1/2), sqrt(2)); subnormals are first scaled into the normal range.
    int32_t e = 0;
    if (x < 0x1p-1022) {
        x *= 0x1p54;
        e = -54;
    }
    uint64_t bits = std::bit_cast<uint64_t>(x);
    e += static_cast<int32_t>(bits >> 52) - 1023;
    bits = (bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
    double m = std::bit_cast<double>(bits);
    if (m > 0x1.6a09e667f3bcdp+0) {  // sqrt(2)
        m *= 0.5;
        e += 1;
    }

    // m - 1 is exact for m in [0.5, 2]; m + 1 needs the second word.
    const DoubleDouble f = Div({m - 1.0, 0.0}, TwoSum(m, 1.0));
    const DoubleDouble series = Polynomial(kAtanhSeries, 22, Mul(f, f));
    const DoubleDouble logM = Mul(f, series);
    if (e == 0)
        return logM;
    return Add(MulD(kLn2, static_cast<double>(e)), logM);
}


// ---- Fast logarithm --------------------------------------------------------------------------------
//
// x = 2^e m; with c close to 1/m, ln x = e ln 2 + ln(1/c) + log1p(m c - 1). c comes from a table
// indexed by the top seven bits of the mantissa: short doubles (21 bits) whose logarithms are stored
// as double-double constants. m c - 1 comes out exactly as a pair, so only log1p of a small r
// remains. Mantissas from 1.5 on are halved (m in [0.75, 1.5)), so that arguments just below and just
// above 1 both meet c = 1: there the result is log1p(r) alone, without cancellation.

struct LogTableEntry {
    double c;
    DoubleDouble minusLogC;  // -ln(c), within 2^-106 of it
};

// From scripts/portable_math_tables.py. Rows 0..63: m in [1 + i/128, 1 + (i+1)/128); rows 64..127:
// the halved m in [0.5 + i/256, 0.5 + (i+1)/256). |m c - 1| < 2^-7 everywhere.
static constexpr LogTableEntry kLogTable[128] = {
#include "dsp/portable_log_table.inc"
};

bool PortableLogFast(double x, double& result)
{
    // Subnormal, zero, negative, infinite and NaN arguments are left to the full evaluation.
    if (!(x >= 0x1p-1022 && x < std::numeric_limits<double>::infinity()))
        return false;
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    int32_t e = static_cast<int32_t>(bits >> 52) - 1023;
    const int i = static_cast<int>((bits >> 45) & 127);
    double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    if (i >= 64) {
        m *= 0.5;
        e += 1;
    }
    const LogTableEntry& entry = kLogTable[i];

    // r = m c - 1 exactly: the product is exact as a pair, and p.hi - 1 is exact because p.hi is
    // within a factor 2 of 1.
    const DoubleDouble p = TwoProdShort(m, entry.c);
    const DoubleDouble r = TwoSum(p.hi - 1.0, p.lo);

    // log1p(r) = r - r^2/2 + t with t = r^3 (1/3 - r/4 + ... - r^7/10). r^2/2 is kept in two words
    // (the dropped r.lo^2 / 2 is below 2^-106 r^2); t is below r^2/300 and is evaluated in double.
    const DoubleDouble r2 = TwoSquare(r.hi);
    const double halfSquareHi = 0.5 * r2.hi;
    const double halfSquareLo = 0.5 * r2.lo + r.hi * r.lo;
    const double w = r.hi;
    const double q = 1.0 / 3.0 + w * (-0.25 + w * (0.2 + w * (-1.0 / 6.0 + w * (1.0 / 7.0 + w * (-0.125 +
                     w * (1.0 / 9.0 + w * -0.1))))));
    const double t = (w * w * w) * q;

    // s + r - r^2/2 + t: the leading words of s, r and r^2/2 summed exactly, the small words in double.
    const DoubleDouble s = e == 0 ? entry.minusLogC : Add(MulD(kLn2, static_cast<double>(e)), entry.minusLogC);
    const DoubleDouble u = TwoSum(r.hi, -halfSquareHi);
    const DoubleDouble sum = TwoSum(s.hi, u.hi);
    const double lo = sum.lo + (u.lo + (((s.lo + r.lo) - halfSquareLo) + t));
    const DoubleDouble v = QuickTwoSum(sum.hi, lo);

    // Error of t: two roundings for r^3, under two for q, one for the product, and r.hi in place of r
    // counts as three; the five additions of the small words add five of their sum, which is below
    // |t| + 2^-51 (|s| + |r|). In all below 13 * 2^-53 < 2^-49 of |t|, with the terms past r^10 (less
    // than 2^-57 |t|). The rest: the table and ln 2 (2^-106 relative), e ln 2 + ln(1/c) (3 * 2^-106),
    // r.lo^2 / 2, and the additions' share 2^-101.7 (|s| + |r|): within 2^-100 (|s| + |r|).
    const double bound = 0x1p-48 * std::fabs(t) + 0x1p-99 * (std::fabs(s.hi) + std::fabs(r.hi));
    return RoundsUnambiguously(v, bound, result);
}

double PortableLog(double x)
{
    double result;
    if (PortableLogFast(x, result))
        return result;
    return PortableLogExtended(x).hi;
}

static_assert(sizeof(LogTableEntry) == 3 * sizeof(double), "table rows are read as three doubles");

const double* PortableLogTableRows() { return &kLogTable[0].c; }
