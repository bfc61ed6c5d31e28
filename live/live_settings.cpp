/*
 * Turns the text forms of the live settings into range-checked numbers: each parser reads through
 * one strict integer helper, then applies its own limits and throws LiveError quoting the rejected
 * text.
 */
#include "live_settings.h"

#include <charconv>

bool LiveRateSupported(int rate) { return rate == 8000 || rate == 16000; }

std::string LiveFormatRefusal(int rate, int channels)
{
    return "refused " + std::to_string(rate) + " Hz with " + std::to_string(channels) +
           (channels == 1 ? " channel" : " channels") + ": the canceller takes mono at 8000 or 16000 Hz";
}

namespace {

bool ParseWhole(std::string_view text, long& value)
{
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that doesn't fit, so "100ms" parses as 100 but
    // leaves ptr short of end and is refused; overflow shows in ec.
    return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace

void ParseLiveDelay(std::string_view text, LiveSettings& settings)
{
    if (text == "auto") {
        // delayMs keeps its earlier value, which is where the tracker starts.
        settings.trackDelay = true;
        return;
    }
    long value = 0;
    if (!ParseWhole(text, value) || value < kAecMinDelayMs || value > kAecMaxDelayMs)
        throw LiveError("delay.ms '" + std::string(text) + "': expected auto or a whole number of milliseconds " +
                        std::to_string(kAecMinDelayMs) + ".." + std::to_string(kAecMaxDelayMs));
    // Written only after the checks, so a throw leaves settings unchanged.
    settings.delayMs = static_cast<int>(value);
    settings.trackDelay = false;
}

int ParseLiveDumpSeconds(std::string_view text)
{
    long value = 0;
    if (!ParseWhole(text, value) || value < 1 || value > 86400)
        throw LiveError("dump.seconds '" + std::string(text) + "': expected a whole number of seconds 1..86400");
    return static_cast<int>(value);
}

int ParseLiveTag(std::string_view text)
{
    long value = 0;
    // The int16_t range, since LiveAdapter narrows the tag to that for PutFarEnd.
    if (!ParseWhole(text, value) || value < -32768 || value > 32767)
        throw LiveError("tag '" + std::string(text) + "': expected a whole number -32768..32767");
    return static_cast<int>(value);
}
