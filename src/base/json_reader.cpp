/*
 * Parses JSON text into a tree of Values that remember their positions, converts such trees to and
 * from nlohmann's type, and reads typed values out of them with descriptive errors. The Parser's
 * methods share one cursor: each starts on the first byte of its token and leaves the cursor just
 * past it, and the first error ends the parse. The read functions report a wrong kind or range
 * without a position; detail::located appends one when the value came from text.
 */
#include "base/json_reader.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace kestro_vadu::base::json {
namespace {

// A recursive-descent parser for one document: nothing resets the cursor, so each text needs a new
// Parser. It holds a view, so the text must outlive it; the Values it fills own copies of their
// strings.
class Parser {
public:
    Parser(std::string_view s, std::size_t max_depth) : s_(s), max_depth_(max_depth) {}

    Result<Value> document() {
        skip_ws();
        Value v;
        if (auto r = value(v, 0); !r) return r.error();
        skip_ws();
        // Exactly one value is allowed, with whitespace around it: `1 2` stops here. Empty text
        // has already failed in value.
        if (i_ < s_.size()) return fail("trailing characters");
        return v;
    }

private:
    std::string_view s_;
    std::size_t max_depth_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    // Bytes consumed on the current line, not characters: a two-byte letter counts as 2. It is
    // also the 1-based column of the last byte consumed.
    std::size_t col_ = 0;

    Position here() const { return {line_, col_}; }

    // Reports the cursor as it stands. Callers that want the column of an offending byte advance
    // past it first: for the text `x`, one advance makes the error say column 1.
    Error fail(std::string_view what) const { return Error(fmt::format("{} at line {} column {}", what, line_, col_)); }

    // Needs i_ below the text's size. The cursor moves through here alone, which keeps line and
    // column in step with i_. CR LF counts as one line end, since just the LF starts a new line.
    void advance() {
        if (s_[i_] == '\n') {
            ++line_;
            col_ = 0;
        } else {
            ++col_;
        }
        ++i_;
    }

    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) advance();
    }

    // A mismatch leaves the matching letters consumed, which is harmless because the caller then
    // ends the parse. What follows the word is not checked: in `nullx` the x is rejected by
    // whoever continues after the value.
    bool literal(std::string_view word) {
        for (char c : word) {
            if (i_ >= s_.size()) return false;
            if (s_[i_] != c) return false;
            advance();
        }
        return true;
    }

    // The caller has skipped the whitespace. depth is the number of arrays and objects around this
    // value, and v must be a fresh Value; after an error it may be partly filled.
    Result<void> value(Value& v, std::size_t depth) {
        if (i_ >= s_.size()) return fail("EOF while parsing a value");
        // The cursor is still before the first byte, hence the + 1. At the end it is past the last
        // byte, so no + 1 is needed there: `true` at the start of the text runs from column 1 to
        // column 4.
        v.pos = {line_, col_ + 1};
        char c = s_[i_];
        Result<void> r;
        switch (c) {
            case 'n':
                if (!literal("null")) return fail("expected ident");
                v.kind = Value::Kind::Null;
                break;
            case 't':
                if (!literal("true")) return fail("expected ident");
                v.kind = Value::Kind::Bool;
                v.boolean = true;
                break;
            case 'f':
                if (!literal("false")) return fail("expected ident");
                v.kind = Value::Kind::Bool;
                v.boolean = false;
                break;
            case '"':
                v.kind = Value::Kind::String;
                r = string(v.text);
                break;
            case '[':
                r = array(v, depth + 1);
                break;
            case '{':
                r = object(v, depth + 1);
                break;
            default:
                // A number cannot start with `+` or `.`; both go to the "expected value" error.
                if (c == '-' || (c >= '0' && c <= '9')) {
                    r = number(v);
                } else {
                    advance();
                    return fail("expected value");
                }
        }
        if (!r) return r;
        v.end = here();
        return {};
    }

    Result<void> array(Value& v, std::size_t depth) {
        // Bounds the recursion before going deeper, so nesting cannot use up the stack unchecked.
        // With a limit of 1, `[1]` passes at depth 1 and `[[1]]` fails when the inner array
        // arrives with depth 2.
        if (depth > max_depth_) return fail("recursion limit exceeded");
        v.kind = Value::Kind::Array;
        advance();  // [
        skip_ws();
        // The empty array needs its own exit, because the loop below demands a value first.
        if (i_ < s_.size() && s_[i_] == ']') {
            advance();
            return {};
        }
        while (true) {
            skip_ws();
            Value item;
            if (auto r = value(item, depth); !r) return r;
            v.items.push_back(std::move(item));
            skip_ws();
            if (i_ >= s_.size()) return fail("EOF while parsing a list");
            if (s_[i_] == ',') {
                advance();
                skip_ws();
                // Without this test `[1,]` would still fail, but in value and with the less
                // precise "expected value".
                if (i_ < s_.size() && s_[i_] == ']') return fail("trailing comma");
                continue;
            }
            if (s_[i_] == ']') {
                advance();
                return {};
            }
            advance();
            return fail("expected `,` or `]`");
        }
    }

    // Members stay in the order of the text and repeated keys are all kept; find and to_nlohmann
    // settle a repetition in favour of the last one.
    Result<void> object(Value& v, std::size_t depth) {
        if (depth > max_depth_) return fail("recursion limit exceeded");
        v.kind = Value::Kind::Object;
        advance();  // {
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') {
            advance();
            return {};
        }
        while (true) {
            skip_ws();
            if (i_ >= s_.size()) return fail("EOF while parsing an object");
            // string takes the opening quote for granted, so it must be checked before the call.
            if (s_[i_] != '"') {
                advance();
                return fail("key must be a string");
            }
            std::string key;
            if (auto r = string(key); !r) return r;
            skip_ws();
            if (i_ >= s_.size()) return fail("EOF while parsing an object");
            if (s_[i_] != ':') {
                advance();
                return fail("expected `:`");
            }
            advance();
            skip_ws();
            Value member;
            if (auto r = value(member, depth); !r) return r;
            v.members.emplace_back(std::move(key), std::move(member));
            skip_ws();
            if (i_ >= s_.size()) return fail("EOF while parsing an object");
            if (s_[i_] == ',') {
                advance();
                skip_ws();
                if (i_ < s_.size() && s_[i_] == '}') return fail("trailing comma");
                continue;
            }
            if (s_[i_] == '}') {
                advance();
                return {};
            }
            advance();
            return fail("expected `,` or `}`");
        }
    }

    // Expects a code point up to 0x10FFFF that is not a surrogate; the escape handling in string
    // ensures both. For 0xE9 the two-byte branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    static void append_utf8(std::string& out, char32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // The length of the well-formed UTF-8 sequence at the start of `t`
    // (lead byte 0x80 or above), or 0 when it is not one.
    static std::size_t utf8_sequence_length(std::string_view t) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative
        // numbers.
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
        const unsigned char lead = b(0);
        std::size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            n = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            n = 3;
            if (lead == 0xE0) lo = 0xA0;  // overlong
            if (lead == 0xED) hi = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            n = 4;
            if (lead == 0xF0) lo = 0x90;  // overlong
            if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
        } else {
            // 0x80 to 0xBF cannot start a sequence, 0xC0 and 0xC1 could start only overlong ones,
            // and 0xF5 and above lie beyond Unicode.
            return 0;
        }
        // The size test must come first: it keeps the reads of the second and later bytes inside
        // the text when a sequence is cut off at the end.
        if (t.size() < n || b(1) < lo || b(1) > hi) return 0;
        for (std::size_t k = 2; k < n; ++k)
            if (b(k) < 0x80 || b(k) > 0xBF) return 0;
        return n;
    }

    // Reads exactly four digits with the cursor just past the `u`, the highest digit first: `00E9`
    // gives 0xE9. Each byte is consumed before it is judged, so an error's column includes the bad
    // digit.
    Result<std::uint32_t> hex4() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) return fail("EOF while parsing a string");
            char c = s_[i_];
            advance();
            const int d = hex_digit_value(c);
            if (d < 0) return fail("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(d);
        }
        return v;
    }

    // Serves both values and member keys. out receives the decoded text and must start empty,
    // since bytes are appended; after an error it may hold the part read so far.
    Result<void> string(std::string& out) {
        advance();  // opening quote
        while (true) {
            if (i_ >= s_.size()) return fail("EOF while parsing a string");
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                advance();
                return {};
            }
            // A raw line break or tab inside a string is refused; it has to be written as an
            // escape.
            if (c < 0x20) {
                advance();
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c >= 0x80) {
                // JSON text is UTF-8: a stray or overlong byte sequence is
                // refused here rather than written back out by someone else.
                const std::size_t n = utf8_sequence_length(s_.substr(i_));
                if (n == 0) return fail("invalid unicode code point");
                out.append(s_.substr(i_, n));
                // One advance for each byte keeps the column a byte count; bytes of such a
                // sequence are never a line feed.
                for (std::size_t k = 0; k < n; ++k) advance();
                continue;
            }
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                advance();
                continue;
            }
            advance();
            if (i_ >= s_.size()) return fail("EOF while parsing a string");
            char e = s_[i_];
            advance();
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    auto hi = hex4();
                    if (!hi) return hi.error();
                    char32_t cp = *hi;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                            return fail("unexpected end of hex escape");
                        advance();
                        advance();
                        auto lo = hex4();
                        if (!lo) return lo.error();
                        if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return fail("lone leading surrogate in hex escape");
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return fail("invalid escape");
            }
        }
    }

    // Checks the JSON grammar by hand before converting, because strtod also accepts forms JSON
    // forbids, such as hexadecimal. The spelling then picks the kind: without fraction or
    // exponent, a number that fits 64 bits is Unsigned, or Integer when below zero; the rest is
    // Float. `1.0` and `1e2` are therefore Float, and the integer readers refuse them.
    Result<void> number(Value& v) {
        std::size_t start = i_;
        bool negative = false;
        if (s_[i_] == '-') {
            negative = true;
            advance();
        }
        if (i_ >= s_.size()) return fail("EOF while parsing a value");
        if (s_[i_] == '0') {
            advance();
            // A leading zero must stand alone: `0` and `0.5` pass, `01` does not.
            if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return fail("invalid number");
        } else if (s_[i_] >= '1' && s_[i_] <= '9') {
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
        } else {
            return fail("invalid number");
        }
        bool is_float = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            advance();
            if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9')) return fail("invalid number");
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            advance();
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) advance();
            if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9')) return fail("invalid number");
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
        }
        std::string_view lit = s_.substr(start, i_ - start);
        // Keeps the number as written, so an error message can quote `1.50` rather than 1.5.
        // strtod below also needs this copy, as the view has no terminator.
        v.text = std::string(lit);
        if (!is_float) {
            if (negative) {
                std::int64_t n = 0;
                auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
                if (ec == std::errc() && p == lit.data() + lit.size()) {
                    // "-0" is zero, as a general parser reads it: no sign
                    // keeps it out of an unsigned field.
                    v.kind = n == 0 ? Value::Kind::Unsigned : Value::Kind::Integer;
                    v.integer = n;
                    v.unsigned_ = 0;
                    return {};
                }
            } else {
                std::uint64_t n = 0;
                auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
                // A number out of range is no error here but falls through to Float:
                // 18446744073709551616, one above the 64-bit maximum, becomes a double and may
                // lose digits on larger values.
                if (ec == std::errc() && p == lit.data() + lit.size()) {
                    v.kind = Value::Kind::Unsigned;
                    v.unsigned_ = n;
                    return {};
                }
            }
        }
        // Fractions, exponents and integers too large for 64 bits.
        v.kind = Value::Kind::Float;
        errno = 0;
        v.number = std::strtod(v.text.c_str(), nullptr);
        // `1e400` overflows to infinity and is refused. An underflow such as `1e-400` passes, as a
        // value at or near zero.
        if (std::isinf(v.number)) return fail("number out of range");
        return {};
    }
};

}  // namespace

// A Value contains containers of Values; defined here, these members are generated where the type
// is complete. Copying a Value copies its whole subtree, so large trees are better moved.
Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

// Runs to the end instead of stopping at the first match: with `{"a":1,"a":2}` the result is the
// 2. Null means that no member has the key. The pointer leads into members and is valid only while
// that container is unchanged.
const Value* Value::find(std::string_view key) const {
    const Value* found = nullptr;
    for (const auto& [k, v] : members)
        if (k == key) found = &v;
    return found;
}

Result<Value> parse(std::string_view text, std::size_t max_depth) {
    return Parser(text, max_depth).document();
}

// Follows the parser's rules for number kinds, so the read functions treat both sources alike. No
// positions are set, as there is no text behind these values.
Value from_nlohmann(const nlohmann::json& j) {
    Value v;
    switch (j.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            v.kind = Value::Kind::Null;
            break;
        case nlohmann::json::value_t::boolean:
            v.kind = Value::Kind::Bool;
            v.boolean = j.get<bool>();
            break;
        case nlohmann::json::value_t::number_unsigned:
            v.kind = Value::Kind::Unsigned;
            v.unsigned_ = j.get<std::uint64_t>();
            v.text = std::to_string(v.unsigned_);
            break;
        case nlohmann::json::value_t::number_integer: {
            auto n = j.get<std::int64_t>();
            // nlohmann's signed type can hold values that are not negative, for example a 5 stored
            // from an int. They become Unsigned as in the parser; otherwise read_u64 would refuse
            // them.
            if (n >= 0) {
                v.kind = Value::Kind::Unsigned;
                v.unsigned_ = static_cast<std::uint64_t>(n);
            } else {
                v.kind = Value::Kind::Integer;
                v.integer = n;
            }
            v.text = std::to_string(n);
            break;
        }
        case nlohmann::json::value_t::number_float:
            v.kind = Value::Kind::Float;
            v.number = j.get<double>();
            // dump keeps the mark of a floating-point number: 1.0 is written as `1.0`, not as 1.
            v.text = j.dump();
            break;
        case nlohmann::json::value_t::string:
            v.kind = Value::Kind::String;
            v.text = j.get<std::string>();
            break;
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::binary:
            v.kind = Value::Kind::Array;
            for (const auto& e : j) v.items.push_back(from_nlohmann(e));
            break;
        case nlohmann::json::value_t::object:
            v.kind = Value::Kind::Object;
            // nlohmann::json keeps its objects sorted by key, so members arrive in that order,
            // without repeated keys.
            for (auto it = j.begin(); it != j.end(); ++it) v.members.emplace_back(it.key(), from_nlohmann(it.value()));
            break;
    }
    return v;
}

// Positions and the spelling of numbers are lost on the way: a Float read from `1.50` goes over as
// the double 1.5.
nlohmann::json to_nlohmann(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null:
            return nullptr;
        case Value::Kind::Bool:
            return v.boolean;
        case Value::Kind::Integer:
            return v.integer;
        case Value::Kind::Unsigned:
            return v.unsigned_;
        case Value::Kind::Float:
            return v.number;
        case Value::Kind::String:
            return v.text;
        case Value::Kind::Array: {
            auto a = nlohmann::json::array();
            for (const auto& e : v.items) a.push_back(to_nlohmann(e));
            return a;
        }
        case Value::Kind::Object: {
            auto o = nlohmann::json::object();
            for (const auto& [k, e] : v.members) o[k] = to_nlohmann(e);  // last repeated key wins
            return o;
        }
    }
    return nullptr;
}

// Names the value as error messages quote it: scalars with their content, arrays and objects by
// kind alone, so a large tree does not end up in a message.
std::string describe(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Bool:
            return v.boolean ? "boolean `true`" : "boolean `false`";
        case Value::Kind::Integer:
            return fmt::format("integer `{}`", v.integer);
        case Value::Kind::Unsigned:
            return fmt::format("integer `{}`", v.unsigned_);
        case Value::Kind::Float:
            // The spelling from the source is preferred; the number is formatted only when a Value
            // carries no text.
            return fmt::format("floating point `{}`", v.text.empty() ? fmt::format("{}", v.number) : v.text);
        case Value::Kind::String:
            // dump adds the quotes and escapes. Its default handler would throw on malformed
            // UTF-8, so the replacing one is chosen to keep an error message from failing itself.
            return fmt::format("string {}",
                               nlohmann::json(v.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        case Value::Kind::Array:
            return "sequence";
        case Value::Kind::Object:
            return "map";
    }
    return "value";
}

std::string position_suffix(const Position& p) {
    // Lines count from 1, so 0 marks a value without a position. Otherwise the suffix starts with
    // a space and can be appended directly to a message.
    if (p.line == 0) return {};
    return fmt::format(" at line {} column {}", p.line, p.column);
}

namespace detail {
Error located(std::string text, const Position& p, Source src) {
    if (src == Source::Text) text += position_suffix(p);
    return Error(std::move(text));
}
}  // namespace detail

namespace {
// For a value of the wrong kind. The readers say "invalid value" instead when the kind is an
// integer but the number is outside the target's range.
Error invalid_type(const Value& v, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}
}  // namespace

Result<std::string> read_string(const Value& v) {
    if (v.kind != Value::Kind::String) return invalid_type(v, "a string");
    return v.text;
}

Result<std::uint64_t> read_u64(const Value& v) {
    if (v.kind == Value::Kind::Unsigned) return v.unsigned_;
    // The parser and from_nlohmann use Integer for negative numbers, so this is a number out of
    // range rather than a wrong type.
    if (v.kind == Value::Kind::Integer)
        return Error(fmt::format("invalid value: integer `{}`, expected u64", v.integer));
    return invalid_type(v, "u64");
}

Result<std::uint32_t> read_u32(const Value& v) {
    if (v.kind == Value::Kind::Unsigned) {
        // Compared before narrowing: 4294967295 passes, while 4294967296 is refused instead of
        // turning into 0.
        if (v.unsigned_ > std::numeric_limits<std::uint32_t>::max())
            return Error(fmt::format("invalid value: integer `{}`, expected u32", v.unsigned_));
        return static_cast<std::uint32_t>(v.unsigned_);
    }
    if (v.kind == Value::Kind::Integer)
        return Error(fmt::format("invalid value: integer `{}`, expected u32", v.integer));
    return invalid_type(v, "u32");
}

Result<std::int64_t> read_i64(const Value& v) {
    if (v.kind == Value::Kind::Integer) return v.integer;
    if (v.kind == Value::Kind::Unsigned) {
        // The limit is compared as unsigned, before the cast: 9223372036854775808 would otherwise
        // come out negative.
        if (v.unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Error(fmt::format("invalid value: integer `{}`, expected i64", v.unsigned_));
        return static_cast<std::int64_t>(v.unsigned_);
    }
    return invalid_type(v, "i64");
}

Result<bool> read_bool(const Value& v) {
    // Nothing is converted: 0, 1 and the string "true" are refused.
    if (v.kind != Value::Kind::Bool) return invalid_type(v, "a boolean");
    return v.boolean;
}

// 42 and "42" both give the text 42. Fractions and integers above the signed 64-bit maximum are
// refused, with one message for every failure.
Result<std::string> read_string_or_int(const Value& v) {
    if (v.kind == Value::Kind::String) return v.text;
    if (v.kind == Value::Kind::Integer) return std::to_string(v.integer);
    if (v.kind == Value::Kind::Unsigned &&
        v.unsigned_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::to_string(v.unsigned_);
    return Error("data did not match any variant of untagged enum StringOrInt");
}

// Separates two outcomes: null succeeds with an empty optional, while a value of another kind,
// such as a number, is an error.
Result<std::optional<std::string>> read_optional_string(const Value& v) {
    if (v.is_null()) return std::optional<std::string>{};
    auto s = read_string(v);
    if (!s) return s.error();
    return std::optional<std::string>(std::move(*s));
}

// As with the optional string, only null yields the empty optional; a negative number or a
// fraction keeps read_u64's error.
Result<std::optional<std::uint64_t>> read_optional_u64(const Value& v) {
    if (v.is_null()) return std::optional<std::uint64_t>{};
    auto n = read_u64(v);
    if (!n) return n.error();
    return std::optional<std::uint64_t>(*n);
}

// ordered_json keeps members in insertion order, so the output follows the order in which they
// were added. Letters outside ASCII stay as they are, and malformed UTF-8 is replaced rather than
// making dump throw.
std::string pretty(const nlohmann::ordered_json& j) {
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestro_vadu::base::json
