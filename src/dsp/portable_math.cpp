#include "dsp/portable_math.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

// Error-free transformations (Knuth, Dekker), written without fused multiply-add so that the
// build flags (-ffp-contract=off) and not the instruction set decide the rounding.

static DoubleDouble TwoSum(double a, double b)
{
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// Requires |a| >= |b| or a = 0.
static DoubleDouble QuickTwoSum(double a, double b)
{
    const double s = a + b;
    return {s, b - (s - a)};
}

// a = hi + lo with both halves of at most 26 significant bits, so their products are exact.
static DoubleDouble Split(double a)
{
    const double t = 134217729.0 * a;  // 2^27 + 1
    const double hi = t - (t - a);
    return {hi, a - hi};
}

static DoubleDouble TwoProd(double a, double b)
{
    const double p = a * b;
    const DoubleDouble as = Split(a);
    const DoubleDouble bs = Split(b);
    const double err = ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo;
    return {p, err};
}

static DoubleDouble Add(DoubleDouble a, DoubleDouble b)
{
    DoubleDouble s = TwoSum(a.hi, b.hi);
    const DoubleDouble t = TwoSum(a.lo, b.lo);
    s.lo += t.hi;
    s = QuickTwoSum(s.hi, s.lo);
    s.lo += t.lo;
    return QuickTwoSum(s.hi, s.lo);
}

static DoubleDouble Neg(DoubleDouble a) { return {-a.hi, -a.lo}; }

static DoubleDouble Mul(DoubleDouble a, DoubleDouble b)
{
    DoubleDouble p = TwoProd(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return QuickTwoSum(p.hi, p.lo);
}

static DoubleDouble MulD(DoubleDouble a, double b)
{
    DoubleDouble p = TwoProd(a.hi, b);
    p.lo += a.lo * b;
    return QuickTwoSum(p.hi, p.lo);
}

// Long division with three partial quotients.
static DoubleDouble Div(DoubleDouble a, DoubleDouble b)
{
    const double q1 = a.hi / b.hi;
    DoubleDouble r = Add(a, Neg(MulD(b, q1)));
    const double q2 = r.hi / b.hi;
    r = Add(r, Neg(MulD(b, q2)));
    const double q3 = r.hi / b.hi;
    const DoubleDouble q = QuickTwoSum(q1, q2);
    return Add(q, {q3, 0.0});
}

// Horner evaluation of c[0] + c[1] w + ... + c[n-1] w^(n-1).
static DoubleDouble Polynomial(const DoubleDouble* c, int n, DoubleDouble w)
{
    DoubleDouble s = c[n - 1];
    for (int i = n - 2; i >= 0; --i)
        s = Add(Mul(s, w), c[i]);
    return s;
}

// ---- Natural logarithm ----------------------------------------------------------------------------

static constexpr DoubleDouble kLn2 = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};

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

double PortableLog(double x)
{
    return PortableLogExtended(x).hi;
}

// ---- Sine -----------------------------------------------------------------------------------------

// pi / 2 in four words (about 215 bits), so that the reduction keeps 100 bits even next to a multiple.
static constexpr double kHalfPi[4] = {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54, -0x1.f1976b7ed8fbcp-110,
                                      0x1.4cf98e804177dp-164};
static constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;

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
    const int64_t n = static_cast<int64_t>(ax * kTwoOverPi + 0.5);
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

double PortableSine(double x)
{
    return PortableSineExtended(x).hi;
}
