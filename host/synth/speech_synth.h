// Deterministic speech-like test signals: voiced syllables through moving formants, fricative
// onsets, pauses between words and phrases. No data files, the same samples on every machine.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t Next();
    double Uniform();  // [0, 1)
    double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
    double Gaussian();

private:
    uint64_t state_;
};

struct Voice {
    double pitchHz = 120.0;
    double formantScale = 1.0;  // 1.0 a low voice, about 1.15 a high one
    uint64_t seed = 1;
};

// Talk during the given [start, end) windows in seconds, silence elsewhere; peaks near `peak`
// (full scale 1.0).
std::vector<float> SynthesiseSpeech(int rate, double seconds, const Voice& voice,
                                    const std::vector<std::pair<double, double>>& windows, double peak);

// Gaussian noise through a gentle low-pass, at the given RMS (full scale 1.0).
std::vector<float> BackgroundNoise(int rate, double seconds, double rms, uint64_t seed);
