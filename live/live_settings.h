// What a live host may set on the canceller, and the parsing of the text forms the plugins take
// (PipeWire's aec.args, GStreamer's properties).
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

#include "policy/delay_policy.h"

struct LiveError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct LiveSettings {
    int rate = 16000;
    int delayMs = kDefaultDelayMs;  // the fixed delay, or where a tracked one starts
    bool trackDelay = false;            // "auto": follow the delay measured on the call
    int tag = 1;                        // handed on with every far-end frame; 0 forbids learning
};

// The rates the canceller runs at; a message naming what was given and what is taken otherwise.
bool LiveRateSupported(int rate);
std::string LiveFormatRefusal(int rate, int channels);

// "auto" or a whole number of milliseconds 10..1100.
void ParseLiveDelay(std::string_view text, LiveSettings& settings);
// -32768..32767.
int ParseLiveTag(std::string_view text);
// Seconds of a call a dump keeps, 1..86400.
constexpr int kLiveDefaultDumpSeconds = 600;
int ParseLiveDumpSeconds(std::string_view text);
