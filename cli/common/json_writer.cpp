/*
 * Writes JSON to a stream as the calls arrive, without building a tree. Every value, key and
 * opening bracket first passes through Separate, which decides on a comma from first_ and
 * afterKey_. The caller has to balance the Begin and End calls and put a key before each value in
 * an object, as neither is checked.
 */
#include "common/json_writer.h"

#include <cmath>
#include <cstdio>

std::string JsonEscape(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            // The cast keeps bytes from 0x80 up, negative where char is signed, out of this
            // branch, so UTF-8 passes through unchanged.
            if (static_cast<unsigned char>(c) < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    return out;
}

// For {"a":1,"b":2}, the key a clears the first mark, its value only clears afterKey_, and the key
// b then writes the comma.
void JsonWriter::Separate()
{
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back())
            out_ << ',';
        first_.back() = false;
    }
}

JsonWriter& JsonWriter::BeginObject()
{
    Separate();
    out_ << '{';
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::EndObject()
{
    first_.pop_back();
    out_ << '}';
    // Closing the outermost object ends the text with a newline; EndArray writes none.
    if (first_.empty())
        out_ << '\n';
    return *this;
}

JsonWriter& JsonWriter::BeginArray()
{
    Separate();
    out_ << '[';
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::EndArray()
{
    first_.pop_back();
    out_ << ']';
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key)
{
    Separate();
    out_ << '"' << JsonEscape(key) << "\":";
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::Value(double value)
{
    Separate();
    if (!std::isfinite(value)) {
        out_ << "null";
        return *this;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.9g", value);
    out_ << buffer;
    return *this;
}

JsonWriter& JsonWriter::Value(std::optional<double> value)
{
    if (!value)
        return Null();
    return Value(*value);
}

JsonWriter& JsonWriter::Value(long long value)
{
    Separate();
    out_ << value;
    return *this;
}

JsonWriter& JsonWriter::Value(bool value)
{
    Separate();
    out_ << (value ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::Value(std::string_view value)
{
    Separate();
    out_ << '"' << JsonEscape(value) << '"';
    return *this;
}

JsonWriter& JsonWriter::Null()
{
    Separate();
    out_ << "null";
    return *this;
}
