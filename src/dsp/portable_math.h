// Natural logarithm and sine evaluated by our own code, so that the comfort noise is bit-identical on
// every platform and C runtime. Two runtimes may round log or sin differently in the last bit; these
// are evaluated in double-double arithmetic (about 100 bits) and then rounded once to double, which
// gives the correctly rounded result except where the exact value lies within about 2^-100 of a
// rounding boundary. A cheap table-driven evaluation with a strict error bound answers first, and the
// double-double one only where that bound leaves the rounding open. Only IEEE double addition,
// subtraction, multiplication and division are used, so every SSE2 build computes the same bits.
#pragma once
#include <stdint.h>

// Double-double value hi + lo with |lo| <= half an ulp of hi; hi is the value rounded to double.
struct DoubleDouble {
    double hi;
    double lo;
};

// ln(x). Exact special values: log(1) = +0, log(+0) = -inf, log(x < 0) = NaN, log(+inf) = +inf.
double PortableLog(double x);

// result[i] = PortableLog(x[i]) for i < n, bit for bit; four at a time where the processor has AVX2.
void PortableLogMany(const double* x, double* result, int32_t n);

// sin(x) for |x| < 2^40 (the generators use 0 <= x < 2 pi). Larger arguments, never produced here,
// are passed to the C runtime.
double PortableSine(double x);

// result[i] = PortableSine(x[i]) for i < n, bit for bit; four at a time where the processor has AVX2.
void PortableSineMany(const double* x, double* result, int32_t n);

// The fast evaluations alone: true with the correctly rounded result when their error bound settles
// the rounding (nearly always), false otherwise; the two functions above then use the double-double
// evaluation. Exposed for the checks that compare both on every generator argument.
bool PortableLogFast(double x, double& result);
bool PortableSineFast(double x, double& result);

// The unrounded double-double results behind the two functions, for the accuracy checks.
DoubleDouble PortableLogExtended(double x);
DoubleDouble PortableSineExtended(double x);
