// The floor under the filter: lane 7 of one estimate as a bare dependent chain of 64 steps, once as
// float multiply-adds (what the vector kernel runs) and once as the reference widen, add and narrow.
// Built for AVX2 and FMA; the chain continues from call to call, as the filter's samples do.
#if !defined(__AVX2__) || !defined(__FMA__)
#error "lane_chain_avx2.cpp is built with -mavx2 -mfma"
#endif
#include <immintrin.h>

#include "lane_chain.h"

namespace bench {

float LaneSevenFusedChain(float q, const float* x, const float* w, int groups)
{
    __m128 acc = _mm_set_ss(q);
    for (int k = 0; k < groups; ++k)
        acc = _mm_fmadd_ss(_mm_load_ss(x + 8 * k + 7), _mm_load_ss(w + 8 * k + 7), acc);
    return _mm_cvtss_f32(acc);
}

float LaneSevenReferenceChain(float q, const float* x, const float* w, int groups)
{
    for (int k = 0; k < groups; ++k)
        q = static_cast<float>(static_cast<double>(q) + static_cast<double>(x[8 * k + 7]) * w[8 * k + 7]);
    return q;
}

// One adapting sample's critical path: the first tap updated with the gain, the 64-step chain from
// it, the lane sum in its fixed order (lane 7 first), the limit, the error and the next gain. The
// other taps' updates and lanes 0..6 run beside the chain in the kernel, so they are left out here.
float LaneSevenChainAndTail(float g, const float* x, const float* w, const double* lanes, int groups)
{
    const __m128d tap = _mm_fmadd_sd(_mm_set_sd(g), _mm_set_sd(x[6]), _mm_set_sd(w[7]));
    __m128 acc = _mm_mul_ss(_mm_load_ss(x + 7), _mm_cvtsd_ss(_mm_setzero_ps(), tap));
    for (int k = 1; k < groups; ++k)
        acc = _mm_fmadd_ss(_mm_load_ss(x + 8 * k + 7), _mm_load_ss(w + 8 * k + 7), acc);
    double y = _mm_cvtss_f32(acc);
    for (int l = 6; l >= 0; --l)
        y += lanes[l];
    y = y > 32767.0 ? 32767.0 : y < -32768.0 ? -32768.0 : y;
    return static_cast<float>((1000.0 - y) * 1e-9);
}

}  // namespace bench
