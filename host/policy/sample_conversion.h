// Float samples (full scale 1.0) to 16-bit and back: the one conversion the tool, its live plugins
// and its bindings share, so that a recording gives the same samples whichever of them reads it.
#pragma once
#include <cmath>
#include <cstdint>

// Scaled by 32768, rounded to nearest (ties to even), saturated. NaN carries no level and becomes
// silence rather than an undefined conversion.
inline int16_t ToSample(float value)
{
    if (std::isnan(value))
        return 0;
    const double scaled = std::nearbyint(static_cast<double>(value) * 32768.0);
    return static_cast<int16_t>(scaled < -32768.0 ? -32768.0 : (scaled > 32767.0 ? 32767.0 : scaled));
}

inline float FromSample(int16_t sample) { return static_cast<float>(sample) / 32768.0f; }
