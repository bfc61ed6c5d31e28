// What the four-wide sine shares with the scalar one: its reduction constants and table.
#pragma once
#include "dsp/portable_math.h"

inline constexpr double kSineTwoOverPi = 0x1.45f306dc9c883p-1;
// pi/2 in three words of 50 bits: n times each word is exact for n < 8, i.e. for |x| < 8.
inline constexpr double kSineHalfPiShort[3] = {0x1.921fb54442d18p+0, 0x1.1a62633145c00p-54,
                                               0x1.b839a25204a00p-104};

// The 52 rows of the fast sine's table, four doubles each: sin(j/64) as hi and lo, then cos(j/64).
const double* PortableSineTableRows();

// PortableSine of x[0..3] into result[0..3], the fast evaluation four lanes at a time with the same
// operations in the same order; a lane whose error bound leaves the rounding open, or whose argument
// is outside the fast range, is finished by PortableSine. The AVX2 form only on a processor with AVX2.
void PortableSineFourAvx2(const double* x, double* result);
// The same with NEON, two lanes at a time.
void PortableSineFourNeon(const double* x, double* result);
