// Double-double arithmetic (about 106 bits) from IEEE double operations only: the error-free
// transformations and the few operations the logarithm and the sine are evaluated with. Written
// without fused multiply-add, so that the build flags (-ffp-contract=off) and not the instruction set
// decide the rounding. Internal linkage: included by the files of the two functions only.
#pragma once
#include "dsp/portable_math.h"

// The error-free transformations (Knuth, Dekker).

static inline DoubleDouble TwoSum(double a, double b)
{
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// Requires |a| >= |b| or a = 0.
static inline DoubleDouble QuickTwoSum(double a, double b)
{
    const double s = a + b;
    return {s, b - (s - a)};
}

// a = hi + lo with both halves of at most 26 significant bits, so their products are exact.
static inline DoubleDouble Split(double a)
{
    const double t = 134217729.0 * a;  // 2^27 + 1
    const double hi = t - (t - a);
    return {hi, a - hi};
}

static inline DoubleDouble TwoProd(double a, double b)
{
    const double p = a * b;
    const DoubleDouble as = Split(a);
    const DoubleDouble bs = Split(b);
    const double err = ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo;
    return {p, err};
}

static inline DoubleDouble Add(DoubleDouble a, DoubleDouble b)
{
    DoubleDouble s = TwoSum(a.hi, b.hi);
    const DoubleDouble t = TwoSum(a.lo, b.lo);
    s.lo += t.hi;
    s = QuickTwoSum(s.hi, s.lo);
    s.lo += t.lo;
    return QuickTwoSum(s.hi, s.lo);
}

static inline DoubleDouble Neg(DoubleDouble a) { return {-a.hi, -a.lo}; }

static inline DoubleDouble Mul(DoubleDouble a, DoubleDouble b)
{
    DoubleDouble p = TwoProd(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return QuickTwoSum(p.hi, p.lo);
}

static inline DoubleDouble MulD(DoubleDouble a, double b)
{
    DoubleDouble p = TwoProd(a.hi, b);
    p.lo += a.lo * b;
    return QuickTwoSum(p.hi, p.lo);
}

// Long division with three partial quotients.
static inline DoubleDouble Div(DoubleDouble a, DoubleDouble b)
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
static inline DoubleDouble Polynomial(const DoubleDouble* c, int n, DoubleDouble w)
{
    DoubleDouble s = c[n - 1];
    for (int i = n - 2; i >= 0; --i)
        s = Add(Mul(s, w), c[i]);
    return s;
}

// a b exactly as a pair, for b of at most 26 significant bits (the table's reciprocals): Dekker's
// product with the second split trivial.
static inline DoubleDouble TwoProdShort(double a, double b)
{
    const double p = a * b;
    const DoubleDouble as = Split(a);
    return {p, (as.hi * b - p) + as.lo * b};
}

// a^2 exactly as a pair; the two cross products of Dekker's product are one here.
static inline DoubleDouble TwoSquare(double a)
{
    const double p = a * a;
    const DoubleDouble as = Split(a);
    return {p, ((as.hi * as.hi - p) + 2.0 * (as.hi * as.lo)) + as.lo * as.lo};
}

// Rounds hi + lo when every value within bound of it rounds to the same double. Rounding to nearest
// is monotonic, so the two ends agreeing settles it; bound carries a factor 2 over the error proper,
// which covers the rounding of lo -/+ bound.
static inline bool RoundsUnambiguously(DoubleDouble v, double bound, double& result)
{
    const double lower = v.hi + (v.lo - bound);
    const double upper = v.hi + (v.lo + bound);
    if (lower != upper)
        return false;
    result = lower;
    return true;
}
