/*
 * Turns an estimated path into the reported delay: 57.9 ms floors to 57, less 2 gives 55, then
 * clamped.
 */
#include "policy/delay_policy.h"

#include <algorithm>
#include <cmath>

int DelayFromEstimate(double estimatedMs)
{
    return std::clamp(static_cast<int>(std::floor(estimatedMs)) - kDelayMarginMs, kAecMinDelayMs, kAecMaxDelayMs);
}

int DelayFromEstimate(bool reliable, double estimatedMs)
{
    return reliable ? DelayFromEstimate(estimatedMs) : kDefaultDelayMs;
}
