// A small JSON reader for the tool's own files (the report reads a saved --json back).
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    const JsonValue* Find(std::string_view key) const;
    // Member lookups that fall back to a default when absent or of another type.
    double Number(std::string_view key, double fallback = 0) const;
    std::string Text(std::string_view key, const std::string& fallback = "") const;
    bool IsNull() const { return type == Type::Null; }
};

// Throws std::runtime_error with the offset of the first error.
JsonValue ParseJson(std::string_view text);
