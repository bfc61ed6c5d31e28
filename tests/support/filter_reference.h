// The adaptive filter's dot product written out lane by lane, and random data for it, for the tests
// of the filter and of its kernels.
#pragma once
#include <random>
#include <vector>

inline std::vector<float> RandomFloats(std::mt19937& rng, int n, float scale)
{
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float& f : v)
        f = dist(rng);
    return v;
}

// Lane by lane, each over its own groups; then the lanes from 7 down to 0.
inline double SlowDot(int n, const float* x, const float* w)
{
    double lanes[8] = {};
    for (int l = 0; l < 7; ++l)
        for (int g = 0; 8 * g + l < n; ++g)
            lanes[l] = lanes[l] + static_cast<double>(x[8 * g + l]) * static_cast<double>(w[8 * g + l]);
    float lane7 = 0.0f;
    for (int g = 0; 8 * g + 7 < n; ++g) {
        const double exactProduct = static_cast<double>(x[8 * g + 7]) * static_cast<double>(w[8 * g + 7]);
        lane7 = static_cast<float>(static_cast<double>(lane7) + exactProduct);
    }
    lanes[7] = lane7;
    double sum = lanes[7];
    for (int l = 6; l >= 0; --l)
        sum = sum + lanes[l];
    return sum;
}
