/*
 * Turns the known facts about a far-end and a microphone recording into coded one-line messages.
 * Checks that need no search come first; then a reliable estimate is held against the canceller's
 * reach and the given delay, while an unreliable one leads to wider searches, one of them with the
 * signals exchanged. The codes steer what follows: same-input stops those searches, and AddNoEcho,
 * run on the resulting list, adds its line only when no code there explains the missing echo.
 */
#include "analysis/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

std::string Ms(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f ms", ms);
    return text;
}

std::string Seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

bool Has(const std::vector<Diagnostic>& list, const std::string& code)
{
    return std::any_of(list.begin(), list.end(), [&](const Diagnostic& d) { return d.code == code; });
}

}  // namespace

std::vector<Diagnostic> DiagnoseCall(const CallFacts& facts)
{
    std::vector<Diagnostic> found;
    // Only the shared prefix is compared, so a copy cut short counts as the same: 3 s that match
    // the first 3 s of a 5 s recording do. An empty overlap must not, though std::equal is true
    // for it.
    const size_t common = std::min(facts.far.size(), facts.near.size());
    const bool sameSamples = common > 0 &&
        std::equal(facts.far.begin(), facts.far.begin() + static_cast<std::ptrdiff_t>(common), facts.near.begin());
    if (facts.sameFile || sameSamples)
        found.push_back(
            {"same-input",
             std::string(facts.sameFile ? "FAR and NEAR are the same file" : "FAR and NEAR hold the same samples") +
                 ": give the loudspeaker's signal as --far and the microphone's as --near"});

    if (facts.farSeconds && facts.nearSeconds &&
        std::abs(*facts.farSeconds - *facts.nearSeconds) > kLengthToleranceSeconds) {
        const bool longer = *facts.farSeconds > *facts.nearSeconds;
        found.push_back(
            {"lengths-differ",
             "FAR lasts " + Seconds(*facts.farSeconds) + ", NEAR " + Seconds(*facts.nearSeconds) +
                 (longer ? ": the far end's last " + Seconds(*facts.farSeconds - *facts.nearSeconds) + " are not used"
                         : ": the far end is padded with silence") +
                 "; check that both recordings cover the same stretch of the call, from the same start"});
    }

    // The caller must have set estimate, which is null by default.
    const DelayEstimate& e = *facts.estimate;
    if (e.reliable) {
        // Half a millisecond short of it is the estimate's own spread about an echo at 10 ms.
        if (e.delayMs < kMinCancellerDelayMs - 0.5) {
            // Cutting FAR moves the echo later by as much, and rounding up leaves it at 12 ms or
            // more: an echo at 4.3 ms gives ceil(7.7) = 8 and ends up at 12.3 ms.
            const double shift = std::ceil(kMinCancellerDelayMs + 2.0 - e.delayMs);
            found.push_back({"delay-clamped",
                             "the echo arrives " + Ms(e.delayMs) + " after the far end, sooner than the " +
                                 Ms(kMinCancellerDelayMs) +
                                 " the canceller's delay reaches down to, so its start is not "
                                 "cancelled; cut " +
                                 Ms(shift) + " from the start of FAR (or put as much silence before NEAR)"});
        }
        // The accepted band is lopsided: with 50 given, an echo from 48 to 70 ms passes.
        if (facts.givenDelayMs &&
            (e.delayMs < *facts.givenDelayMs - kGivenAfterEchoMs ||
             e.delayMs > *facts.givenDelayMs + kGivenBeforeEchoMs)) {
            char confidence[16];
            std::snprintf(confidence, sizeof confidence, "%.2f", e.confidence);
            // The suggestion lies two to three milliseconds before the echo but not under 10: 83.7
            // ms gives 81, 11 ms gives 10.
            found.push_back({"delay-disagrees",
                             "--delay " + std::to_string(*facts.givenDelayMs) + " disagrees with the echo found at " +
                                 Ms(e.delayMs) + " (confidence " + confidence + "); give --delay " +
                                 std::to_string(std::max(10, static_cast<int>(std::floor(e.delayMs)) - 2)) +
                                 " or leave it out to use the estimate"});
        }
        return found;
    }
    if (Has(found, "same-input") || facts.far.empty() || facts.near.empty())
        return found;

    // No path at 2..1100 ms: look where a mistake would put it.
    const DelayEstimate reversed = EstimateDelay(facts.near, facts.far, facts.rate, kWideSearchMs);
    // The signals went in exchanged, so a positive delay means NEAR leads FAR. At 300 ms the
    // advised cut is 310, which leaves the echo 10 ms behind the far end.
    if (reversed.reliable) {
        found.push_back({"far-lags-near",
                         "the microphone holds the far end's sound " + Ms(reversed.delayMs) +
                             " before FAR does: if the files are swapped, swap --far and --near; otherwise FAR starts "
                             "late against NEAR: cut at least " +
                             Ms(reversed.delayMs + kMinCancellerDelayMs) + " from the start of FAR"});
        return found;
    }
    const DelayEstimate wide = EstimateDelay(facts.far, facts.near, facts.rate, kWideSearchMs);
    // A path found inside the canceller's own range is not reported here. The advised cut brings
    // the echo to about 100 ms: one at 1800 ms gives 1700.
    if (wide.reliable && wide.delayMs > kMaxCancellerDelayMs)
        found.push_back({"echo-beyond-reach",
                         "the echo arrives " + Ms(wide.delayMs) + " after the far end, beyond the " +
                             Ms(kMaxCancellerDelayMs) + " the canceller reaches; cut " +
                             Ms(std::ceil(wide.delayMs - 100.0)) +
                             " from the start of NEAR (or put as much silence before FAR)"});
    return found;
}

// A lengths-differ entry does not hold the line back, since it does not account for a missing
// echo.
void AddNoEcho(std::vector<Diagnostic>& diagnostics)
{
    for (const char* code : {"same-input", "far-lags-near", "echo-beyond-reach"})
        if (Has(diagnostics, code))
            return;
    diagnostics.push_back({"no-echo",
                           "no echo of the far end found in the microphone: check that NEAR is the "
                           "microphone of the call FAR was played into; no attenuation figure is given"});
}
