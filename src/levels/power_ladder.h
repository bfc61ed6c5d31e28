// The powers with which smoothed powers and noise floors are compared: mean squares of 16-bit
// samples, 10 dB apart, named for their level (10 log10 of the power, rounded down). The plain names
// are doubles; the f twins are the single-precision values, for the places that compare or store with
// those, where the two differ.
#pragma once

constexpr double kPower4dB = 2.6054;
constexpr double kPower14dB = 26.054;
constexpr double kPower34dB = 2605.4;
constexpr float kPower34dBf = 2605.4f;
constexpr double kPower44dB = 26054.0;
constexpr double kPower54dB = 260540.0;
constexpr float kPower54dBf = 260540.0f;
constexpr double kPower64dB = 2605400.0;
constexpr double kPower74dB = 26054000.0;
constexpr float kPower74dBf = 26054000.0f;
