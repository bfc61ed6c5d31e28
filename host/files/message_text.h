// How figures and names read in the tool's messages, tables, run files and report pages.
#pragma once
#include <string>

// value with that many decimals, as printf's %.*f writes it.
std::string Fixed(double value, int decimals = 1);
// ASCII letters in lower case, for names matched whatever their case (extensions, types, headers).
std::string Lower(std::string text);
// An input for messages: its path, or "standard input" for "-".
std::string InputName(const std::string& path);
