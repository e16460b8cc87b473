#pragma once
// A strict JSON reader for the records of the server protocol and of the
// local files. Unlike a general parser it keeps every member of an object in
// order (repeated keys included) with the line and column where each value
// starts, so that record readers can refuse a repeated field, name the first
// missing one and say where a wrong value stands.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace kestro_vadu::base::json {

struct Position {
    std::size_t line = 0;  // 1-based; 0 means "no position"
    std::size_t column = 0;
};

struct Value {
    // Declared here and defaulted in the source: a member list of pairs that
    // hold this type needs the type complete before its special members are
    // looked at, which some compilers check eagerly.
    Value();
    ~Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;

    enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;     // Integer: negative integers
    std::uint64_t unsigned_ = 0;  // Unsigned: non-negative integers
    double number = 0;            // Float: numbers with a fraction or an exponent, or too large
    std::string text;             // String: the decoded text; numbers: their literal
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;
    Position pos;  // where the value starts
    Position end;  // just after the value

    bool is_null() const { return kind == Kind::Null; }
    bool is_string() const { return kind == Kind::String; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    // Last member of that name (a general parser's view of repeated keys).
    const Value* find(std::string_view key) const;
};

inline constexpr std::size_t kMaxDepth = 127;

// Parses a whole document: surrounding white space only, arrays and objects
// nested at most max_depth deep. Error texts carry " at line L column C".
Result<Value> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// A value converted from a general JSON document (no positions, repeated keys
// already collapsed by that parser).
Value from_nlohmann(const nlohmann::json& j);
nlohmann::json to_nlohmann(const Value& v);

// How a value is named in type errors: null, boolean `true`, integer `5`,
// floating point `2.5`, string "abc", sequence, map.
std::string describe(const Value& v);

// " at line L column C", or "" without a position.
std::string position_suffix(const Position& p);

// Typed readers; their errors carry no position (record readers add it).
Result<std::string> read_string(const Value& v);
Result<std::uint64_t> read_u64(const Value& v);
Result<std::uint32_t> read_u32(const Value& v);
Result<std::int64_t> read_i64(const Value& v);
Result<bool> read_bool(const Value& v);
// An identifier sent as a JSON string or as an integer that fits i64.
Result<std::string> read_string_or_int(const Value& v);
// Null reads as no value.
Result<std::optional<std::string>> read_optional_string(const Value& v);
Result<std::optional<std::uint64_t>> read_optional_u64(const Value& v);

// Where the record came from: read from a body text (repeated fields fail and
// errors carry positions) or from a document parsed before (the last of
// repeated fields wins, no positions).
enum class Source { Text, Document };

enum class Presence {
    Required,  // absent: "missing field `k`"; null: type error
    Default,   // absent: the record's initial value; null: type error
    Optional,  // absent or null: the record's initial value
};

template <class R>
struct Field {
    std::string_view key;
    Presence presence;
    // Reads a non-null (for Optional) value into the record; returns the
    // reader's error text on a wrong value.
    std::function<Result<void>(const Value&, R&)> read;
};

namespace detail {
Error located(std::string text, const Position& p, Source src);
}

// Reads a record from an object, or from an array of its field values in
// declared order. struct_name names the record in expectation texts
// ("struct FileInfo").
template <class R>
Result<R> read_record(const Value& v, std::string_view struct_name, std::span<const Field<R>> fields, Source src,
                      R record = R{}) {
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [key, val] : v.members) {
            std::size_t idx = fields.size();
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (fields[i].key == key) {
                    idx = i;
                    break;
                }
            if (idx == fields.size()) continue;  // unknown keys are skipped
            const auto& f = fields[idx];
            if (seen[idx] && src == Source::Text)
                return detail::located("duplicate field `" + std::string(key) + "`", val.pos, src);
            seen[idx] = true;
            if (f.presence == Presence::Optional && val.is_null()) continue;
            auto r = f.read(val, record);
            if (!r) return detail::located(r.error().text, val.end, src);
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!seen[i] && fields[i].presence == Presence::Required)
                return detail::located("missing field `" + std::string(fields[i].key) + "`", v.end, src);
        return record;
    }
    if (v.is_array()) {
        if (v.items.size() > fields.size())
            return detail::located(
                "invalid length " + std::to_string(v.items.size()) + ", expected fewer elements in array", v.end, src);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto& f = fields[i];
            if (i >= v.items.size()) {
                if (f.presence == Presence::Required)
                    return detail::located("invalid length " + std::to_string(v.items.size()) + ", expected " +
                                               std::string(struct_name) + " with " + std::to_string(fields.size()) +
                                               (fields.size() == 1 ? " element" : " elements"),
                                           v.end, src);
                continue;
            }
            const Value& val = v.items[i];
            if (f.presence == Presence::Optional && val.is_null()) continue;
            auto r = f.read(val, record);
            if (!r) return detail::located(r.error().text, val.end, src);
        }
        return record;
    }
    return detail::located("invalid type: " + describe(v) + ", expected " + std::string(struct_name), v.end, src);
}

// Parses a body text and reads one record from it.
template <class R>
Result<R> read_record_text(std::string_view text, std::string_view struct_name, std::span<const Field<R>> fields,
                           R record = R{}) {
    auto doc = parse(text);
    if (!doc) return doc.error();
    return read_record<R>(*doc, struct_name, fields, Source::Text, std::move(record));
}

// Field helpers for the common member kinds.
template <class R>
Field<R> string_field(std::string_view key, Presence p, std::string R::*m) {
    return {key, p, [m](const Value& v, R& r) -> Result<void> {
                auto s = read_string(v);
                if (!s) return s.error();
                r.*m = std::move(*s);
                return {};
            }};
}
template <class R>
Field<R> optional_string_field(std::string_view key, std::optional<std::string> R::*m) {
    return {key, Presence::Optional, [m](const Value& v, R& r) -> Result<void> {
                auto s = read_string(v);
                if (!s) return s.error();
                r.*m = std::move(*s);
                return {};
            }};
}
template <class R>
Field<R> bool_field(std::string_view key, Presence p, bool R::*m) {
    return {key, p, [m](const Value& v, R& r) -> Result<void> {
                auto b = read_bool(v);
                if (!b) return b.error();
                r.*m = *b;
                return {};
            }};
}
template <class R>
Field<R> u64_field(std::string_view key, Presence p, std::uint64_t R::*m) {
    return {key, p, [m](const Value& v, R& r) -> Result<void> {
                auto n = read_u64(v);
                if (!n) return n.error();
                r.*m = *n;
                return {};
            }};
}
template <class R>
Field<R> optional_u64_field(std::string_view key, std::optional<std::uint64_t> R::*m) {
    return {key, Presence::Optional, [m](const Value& v, R& r) -> Result<void> {
                auto n = read_u64(v);
                if (!n) return n.error();
                r.*m = *n;
                return {};
            }};
}
template <class R>
Field<R> string_or_int_field(std::string_view key, Presence p, std::string R::*m) {
    return {key, p, [m](const Value& v, R& r) -> Result<void> {
                auto s = read_string_or_int(v);
                if (!s) return s.error();
                r.*m = std::move(*s);
                return {};
            }};
}

// Writes a JSON document pretty-printed with a 2-space indent and no newline
// at the end, the form of every local file.
std::string pretty(const nlohmann::ordered_json& j);

}  // namespace kestro_vadu::base::json
