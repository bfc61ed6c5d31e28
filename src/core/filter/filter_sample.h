// One sample of the adaptive filter once its estimate is formed: the limit, the two outputs and the
// gain of the update. Shared by the filter's own loop and the vector sub-block kernel; everything here
// has internal linkage, since the vector kernel's file is built for another instruction set.
#pragma once
#include <stdint.h>

// The estimate is limited to the sample range before it is subtracted, so |e| stays within 65535.
static inline double ClampEstimate(double y)
{
    if (y > 32767.0)
        return 32767.0;
    if (y < -32768.0)
        return -32768.0;
    return y;
}

// Writes the sample's estimate and error and returns the gain g = e x normalisedStep of its update.
static inline float FilterSampleStep(double y, int16_t nearSample, float normalisedStep, float& echoEstimate,
                                     float& error)
{
    y = ClampEstimate(y);
    echoEstimate = static_cast<float>(y);
    const double e = static_cast<double>(nearSample) - y;  // the clamped estimate, not its float copy
    error = static_cast<float>(e);
    return static_cast<float>(e * normalisedStep);
}
