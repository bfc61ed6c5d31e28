/*
 * Rounds figures before they enter a document, dumps documents as one line and turns the library's
 * parse failures into std::runtime_error. Both typed lookups go through Member, so a missing key
 * and a wrong type end alike in the caller's fallback.
 */
#include "files/json.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

Json JsonNumber(double value)
{
    if (!std::isfinite(value))
        return nullptr;
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9);
    // Starts from value because from_chars leaves its target untouched when it fails.
    double rounded = value;
    std::from_chars(text, written.ptr, rounded);
    return rounded;
}

Json JsonNumber(std::optional<double> value) { return value ? JsonNumber(*value) : Json(nullptr); }

std::string DumpJson(const Json& value)
{
    // The library's default handler would throw on invalid UTF-8 instead.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Json ParseJson(std::string_view text)
{
    // parse_error derives from Json::exception, so its handler must come first or the byte offset
    // would be lost.
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        // The library's message starts with its own error code and position; keep the reason.
        std::string reason = e.what();
        if (const size_t at = reason.find(": "); at != std::string::npos)
            reason = reason.substr(at + 2);
        throw std::runtime_error("JSON error at byte " + std::to_string(e.byte) + ": " + reason);
    } catch (const Json::exception& e) {
        // A number too large for a double (1e999) and the like: no position, just the reason.
        std::string reason = e.what();
        if (const size_t at = reason.find("] "); at != std::string::npos)
            reason = reason.substr(at + 2);
        throw std::runtime_error("JSON error: " + reason);
    }
}

const Json* Member(const Json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    // The pointer leads into object and is valid only while that stays unchanged.
    return it == object.end() ? nullptr : &*it;
}

double NumberOr(const Json& object, std::string_view key, double fallback)
{
    const Json* v = Member(object, key);
    // A figure that JsonNumber stored as null is not a number, so it reads back as fallback.
    return v != nullptr && v->is_number() ? v->get<double>() : fallback;
}

std::string TextOr(const Json& object, std::string_view key, const std::string& fallback)
{
    const Json* v = Member(object, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : fallback;
}
