// The tool's JSON files (run, delay, batch): nlohmann-json with the members kept in the order written.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

// A figure as the tool writes it: nine significant digits, enough to give back every float of the
// canceller's state exactly and no noise digits beyond; a non-finite figure or none is null.
Json JsonNumber(double value);
Json JsonNumber(std::optional<double> value);

// One line of compact JSON and a newline. Bytes that are not UTF-8 (a file name in another
// encoding) become U+FFFD, so that the file stays valid JSON.
std::string DumpJson(const Json& value);

// Throws std::runtime_error naming the byte offset of the first error.
Json ParseJson(std::string_view text);

// Member lookups for reading a run: absent, of another type or not an object gives the fallback.
const Json* Member(const Json& object, std::string_view key);
double NumberOr(const Json& object, std::string_view key, double fallback = 0);
std::string TextOr(const Json& object, std::string_view key, const std::string& fallback = "");
