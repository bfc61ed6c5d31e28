/*
 * Turns figures, names and paths into the text shown to users, each function working from its
 * arguments alone.
 */
#include "files/message_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

std::string Fixed(double value, int decimals)
{
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    // snprintf returns the length it needed without the terminator, so 64 is already too long;
    // 1e300 with one decimal needs 303.
    if (length >= 0 && static_cast<size_t>(length) < sizeof buffer)
        return buffer;
    // A figure too large for the buffer is written whole rather than cut.
    std::vector<char> large(static_cast<size_t>(length) + 1);
    std::snprintf(large.data(), large.size(), "%.*f", decimals, value);
    return large.data();
}

std::string Lower(std::string text)
{
    // Taking unsigned char matters: tolower is undefined for negative values other than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string InputName(const std::string& path) { return path == "-" ? std::string("standard input") : path; }
