// What the four-wide logarithm shares with the scalar one: its table and ln 2 in two words.
#pragma once
#include "dsp/portable_math.h"

inline constexpr DoubleDouble kLn2Words = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};

// The 128 rows of the fast logarithm's table, three doubles each: the short reciprocal c, then -ln(c)
// as hi and lo.
const double* PortableLogTableRows();

// PortableLog of x[0..3] into result[0..3], the fast evaluation four lanes at a time with the same
// operations in the same order; a lane whose error bound leaves the rounding open, or whose argument
// is outside the fast range, is finished by PortableLog. The AVX2 form only on a processor with AVX2.
void PortableLogFourAvx2(const double* x, double* result);
// The same with NEON, two lanes at a time.
void PortableLogFourNeon(const double* x, double* result);
