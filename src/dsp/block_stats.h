// Block energies, extrema and fills. Every walk runs from the last element down to the first,
// which fixes the order of the additions in the sums.
#pragma once
#include <stdint.h>
#include <string.h>

double BlockEnergy16(const int16_t* x, int32_t n);
double BlockEnergyF(const float* x, int32_t n);
// The same squares summed in eight interleaved partial sums, which run side by side instead of one
// chain. Every term is exact and nonnegative, so this sum and BlockEnergyF's each lie within a
// relative (n + 3) x 2^-53 x (1 + 2^-20) of the exact sum while n < 2^30.
double BlockEnergyFInterleaved(const float* x, int32_t n);
// The pair tree that ends it, over the eight lane sums. Internal linkage: the forms built for other
// instruction sets use it too.
static inline double InterleavedLaneTree(const double* lane)
{
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// f(BlockEnergyF(x, n)) for an f that never falls (or never rises) as the energy grows over the band
// below, such as a float smoothing or scaling of it, mostly without the ordered sum's chain of n
// dependent additions. While n < 2^14 the two sums above lie within 2^-38 of each other, relative, so
// the ordered one lies in the band of 2^-36 around the interleaved one `quick`; when f gives the same
// value at both ends of the band, it gives that value for every energy inside. Otherwise (the band
// holds a step of f, or the sum is not a number) the sum is formed in order.
template <class F>
auto EnergyThrough(const float* x, int32_t n, double quick, F f) -> decltype(f(quick))
{
    const auto low = f(quick * (1.0 - 0x1p-36));
    const auto high = f(quick * (1.0 + 0x1p-36));
    return low == high ? low : f(BlockEnergyF(x, n));
}

template <class F>
auto EnergyThrough(const float* x, int32_t n, F f) -> decltype(f(0.0))
{
    return EnergyThrough(x, n, BlockEnergyFInterleaved(x, n), f);
}
int16_t BlockMax16(const int16_t* x, int16_t n);
double BlockMaxF(const float* x, int16_t n);
int16_t BlockMaxAbs16(const int16_t* x, int16_t n);
double BlockMinF(const float* x, int16_t n);
void Fill32(void* words, uint32_t value, int32_t n);
void Fill16(int16_t* words, int16_t value, int32_t n);

// The 32-bit pattern of a float, for filling float arrays with Fill32.
inline uint32_t FloatBits(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}
