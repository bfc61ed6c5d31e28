// The forms of the block statistics that the level maps (x86/, arm/) name; each gives the bits of the
// plain form in block_stats.cpp.
#pragma once
#include <stdint.h>

// The exact sum of the squares of n 16-bit samples.
int64_t SquareSum16Plain(const int16_t* x, int32_t n);
int64_t SquareSum16Sse2(const int16_t* x, int32_t n);
int64_t SquareSum16Avx2(const int16_t* x, int32_t n);
int64_t SquareSum16Neon(const int16_t* x, int32_t n);

// BlockEnergyFInterleaved.
double EnergyFInterleavedPlain(const float* x, int32_t n);
double EnergyFInterleavedSse2(const float* x, int32_t n);
double EnergyFInterleavedAvx2(const float* x, int32_t n);
double EnergyFInterleavedNeon(const float* x, int32_t n);

// The largest (or smallest) of start and the n floats by strict comparison; a zero result may carry
// either sign, so the caller scans again the plain way when it gets one.
float ExtremeBySse2(const float* x, int32_t n, float start, bool largest);
float ExtremeByAvx2(const float* x, int32_t n, float start, bool largest);
float ExtremeByNeon(const float* x, int32_t n, float start, bool largest);

// The largest magnitude of the n samples, n a multiple of eight, -32768 taken as 32767.
int16_t MaxAbs16Sse2(const int16_t* x, int32_t n);
int16_t MaxAbs16Neon(const int16_t* x, int32_t n);
