// Mistakes in how a call was handed over (files swapped or started apart, the same file twice, a
// delay the canceller cannot use, a wrong given delay, recordings of different lengths, no echo
// at all), each named in one line with what to do. Processing goes on; they say what to trust.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/delay_estimate.h"

struct Diagnostic {
    std::string code;  // far-lags-near, echo-beyond-reach, no-echo, delay-disagrees, same-input,
                       // delay-clamped, lengths-differ
    std::string message;  // one line: what is wrong and what to do
};

// How far the other searches reach: a far end that starts a second or two late, an echo a
// second or two beyond what the canceller reaches.
constexpr double kWideSearchMs = 3000.0;
// The canceller's delay reaches 10..1100 ms.
constexpr double kMinCancellerDelayMs = 10.0;
constexpr double kMaxCancellerDelayMs = 1100.0;
// A given delay this much after the echo misses its direct sound; this much before it, the
// direct sound falls past the first taps of the filter.
constexpr double kGivenAfterEchoMs = 2.0;
constexpr double kGivenBeforeEchoMs = 20.0;
// Recordings whose durations differ by more than this did not cover the same stretch.
constexpr double kLengthToleranceSeconds = 0.5;

struct CallFacts {
    std::span<const int16_t> far, near;  // the stretch the estimate read, at the processing rate
    int rate = 16000;
    const DelayEstimate* estimate = nullptr;  // of far and near as given
    std::optional<int> givenDelayMs;
    bool sameFile = false;  // both names lead to one file
    std::optional<double> farSeconds, nearSeconds;  // the inputs' durations, when known
};

// What the recordings themselves show, before any processing. Searches wider (negative lags,
// lags past the canceller's reach) only when the estimate found no reliable path.
std::vector<Diagnostic> DiagnoseCall(const CallFacts& facts);
// The no-echo line, unless a diagnostic already given explains the missing echo.
void AddNoEcho(std::vector<Diagnostic>& diagnostics);
