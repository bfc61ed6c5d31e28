// The floor under the filter: lane 7 of one estimate as a bare dependent chain of 64 steps, once as
// float multiply-adds (what the vector kernel runs) and once as the reference widen, add and narrow.
// Built for AVX2 and FMA; the chain continues from call to call, as the filter's samples do.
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

}  // namespace bench
