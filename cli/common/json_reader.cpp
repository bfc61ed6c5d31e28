/*
 * Reads a complete JSON text into a tree of JsonValue by recursive descent. Document asks Value
 * for the top value, and Value calls itself for the items of arrays and the members of objects.
 * All steps share one position, pos_, which only moves forward; each consumes what it recognises,
 * and Error reports the byte where reading stopped. Nothing is returned from a text that fails, as
 * the exception discards the partial tree.
 */
#include "common/json_reader.h"

#include <cstdlib>
#include <stdexcept>

namespace {

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    JsonValue Document()
    {
        JsonValue value = Value();
        Skip();
        if (pos_ != text_.size())
            Error("unexpected text after the value");
        return value;
    }

private:
    [[noreturn]] void Error(const std::string& what)
    {
        throw std::runtime_error("JSON error at byte " + std::to_string(pos_) + ": " + what);
    }
    void Skip()
    {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
            ++pos_;
    }
    // Skips white space even when it then returns false, which is harmless because no caller needs
    // the position before it.
    bool Eat(char c)
    {
        Skip();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void Expect(char c)
    {
        if (!Eat(c))
            Error(std::string("expected '") + c + "'");
    }
    // Does not look at what follows the word: in [truex] the value is read as true, and the
    // leftover x then fails at the expected bracket.
    bool Word(std::string_view word)
    {
        if (text_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    }

    std::string String()
    {
        Expect('"');
        std::string out;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            char c = text_[pos_++];
            if (c == '\\') {
                if (pos_ >= text_.size())
                    Error("unfinished escape");
                const char e = text_[pos_++];
                switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    if (pos_ + 4 > text_.size())
                        Error("short \\u escape");
                    // The four digits are copied first because strtoul needs a terminated string,
                    // which a string_view does not provide.
                    const unsigned code = std::strtoul(std::string(text_.substr(pos_, 4)).c_str(), nullptr, 16);
                    pos_ += 4;
                    if (code < 0x80) {
                        out += static_cast<char>(code);
                    } else if (code < 0x800) {
                        out += static_cast<char>(0xC0 | (code >> 6));
                        out += static_cast<char>(0x80 | (code & 0x3F));
                    } else {
                        out += static_cast<char>(0xE0 | (code >> 12));
                        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (code & 0x3F));
                    }
                    break;
                }
                // Covers the escapes that stand for themselves: the quote, the backslash and the
                // slash.
                default: out += e;
                }
            } else {
                out += c;
            }
        }
        if (pos_ >= text_.size())
            Error("unfinished string");
        ++pos_;
        return out;
    }

    JsonValue Value()
    {
        Skip();
        if (pos_ >= text_.size())
            Error("unexpected end");
        JsonValue v;
        const char c = text_[pos_];
        if (c == '{') {
            ++pos_;
            v.type = JsonValue::Type::Object;
            if (Eat('}'))
                return v;
            // The empty object has already returned, so a member is required here and after each
            // comma; {"a":1,} fails because String finds no opening quote.
            do {
                Skip();
                std::string key = String();
                Expect(':');
                // std::move is only a cast here: the key is moved inside emplace_back, after Value
                // has returned, so the order of the arguments does not matter. Repeated keys are
                // all kept, in order.
                v.members.emplace_back(std::move(key), Value());
            } while (Eat(','));
            Expect('}');
        } else if (c == '[') {
            ++pos_;
            v.type = JsonValue::Type::Array;
            if (Eat(']'))
                return v;
            do {
                v.items.push_back(Value());
            } while (Eat(','));
            Expect(']');
        } else if (c == '"') {
            v.type = JsonValue::Type::String;
            v.text = String();
        } else if (Word("true")) {
            v.type = JsonValue::Type::Bool;
            v.boolean = true;
        } else if (Word("false")) {
            v.type = JsonValue::Type::Bool;
        } else if (Word("null")) {
            v.type = JsonValue::Type::Null;
        } else {
            // Anything else must be a number. strtod needs a terminated string, so a short piece
            // is copied, and end tells how much was used: for "12.5," it stops at the comma and
            // pos_ moves on by 4.
            const std::string rest(text_.substr(pos_, 40));
            char* end = nullptr;
            v.number = std::strtod(rest.c_str(), &end);
            if (end == rest.c_str())
                Error("not a value");
            pos_ += static_cast<size_t>(end - rest.c_str());
            v.type = JsonValue::Type::Number;
        }
        return v;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

// The first member of that name wins. A value that is not an object has no members, so it gives
// nullptr; the pointer is valid only while this value lives unchanged.
const JsonValue* JsonValue::Find(std::string_view key) const
{
    for (const auto& [name, value] : members)
        if (name == key)
            return &value;
    return nullptr;
}

double JsonValue::Number(std::string_view key, double fallback) const
{
    const JsonValue* v = Find(key);
    return v != nullptr && v->type == Type::Number ? v->number : fallback;
}

std::string JsonValue::Text(std::string_view key, const std::string& fallback) const
{
    const JsonValue* v = Find(key);
    return v != nullptr && v->type == Type::String ? v->text : fallback;
}

JsonValue ParseJson(std::string_view text) { return Parser(text).Document(); }
