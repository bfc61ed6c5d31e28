// A small streaming JSON writer: objects, arrays, strings, numbers (non-finite numbers become null).
#pragma once
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// Keeps a reference to the stream, which must outlive the writer. The methods return the writer,
// so calls can be chained.
class JsonWriter {
public:
    explicit JsonWriter(std::ostream& out) : out_(out) {}

    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    JsonWriter& Key(std::string_view key);
    JsonWriter& Value(double value);
    JsonWriter& Value(std::optional<double> value);
    JsonWriter& Value(long long value);
    JsonWriter& Value(int value) { return Value(static_cast<long long>(value)); }
    JsonWriter& Value(bool value);
    JsonWriter& Value(std::string_view value);
    // Without this overload a string literal would pick Value(bool), since pointer to bool is a
    // built-in conversion and ranks above the one to string_view, and "x" would be written as
    // true.
    JsonWriter& Value(const char* value) { return Value(std::string_view(value)); }
    JsonWriter& Null();

    // The type of value selects the Value overload.
    template <typename T>
    JsonWriter& Field(std::string_view key, const T& value)
    {
        Key(key);
        return Value(value);
    }

private:
    void Separate();
    std::ostream& out_;
    std::vector<bool> first_;  // one entry per open container
    bool afterKey_ = false;
};

std::string JsonEscape(std::string_view text);
