// Helpers for tests of the shared Gaussian source, whose cache is process-wide and whose uniform
// generator keeps one state per thread.
#pragma once
#include <thread>
#include <utility>

#include "output/comfort_noise_synthesis.h"

// Runs f on a new thread, whose uniform generator therefore starts from its initial state.
template <typename F>
auto RunInFreshThread(F f)
{
    decltype(f()) result{};
    std::thread([&] { result = f(); }).join();
    return result;
}

// Leaves the shared cache without a pending value, whatever earlier tests drew. In a fresh thread the
// first accepted pair yields a negative value and then a positive one; if a value was pending, the first
// call returns it and the second draws that pair, so one more call is needed.
inline void EmptySharedGaussianCache()
{
    std::thread([] {
        SharedGaussian();
        if (SharedGaussian() < 0.0)
            SharedGaussian();
    }).join();
}
