/*
 * Tests the strict JSON reader from both ends: parse with its limits on syntax, nesting and
 * encoding, and the record helpers that fill a struct from a field table. Most record tests go
 * through read, which parses a text and maps it in one step. Others parse first and map the value
 * afterwards, because repeated keys are treated differently on that path. Error texts are compared
 * too, mostly by their beginning.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

namespace kestro_vadu::base::json {
namespace {

struct Rec {
    std::string id;
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::string> hash;
    bool flag = false;
};

// The order is part of the format: in the array form, values are matched to fields by position, so
// ["7", "b", 3] fills id, name and size. Moving a row changes the meaning of such arrays.
const Field<Rec> kFields[] = {
    string_or_int_field<Rec>("id", Presence::Required, &Rec::id),
    string_field<Rec>("name", Presence::Required, &Rec::name),
    u64_field<Rec>("size", Presence::Default, &Rec::size),
    optional_string_field<Rec>("hash", &Rec::hash),
    bool_field<Rec>("flag", Presence::Default, &Rec::flag),
};

base::Result<Rec> read(std::string_view text) {
    return read_record_text<Rec>(text, "struct Rec", kFields);
}

TEST(JsonRecords, reads_object_and_array_forms_with_defaults) {
    // The unknown key "extra" is skipped along with its nested value, and the number 42 arrives as
    // the text "42".
    auto r = read(R"({"id": 42, "name": "a", "extra": {"x": [1, 2]}})");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->id, "42");
    EXPECT_EQ(r->size, 0u);
    EXPECT_FALSE(r->hash);

    // An array may stop early when the fields left over are not required; hash and flag are absent
    // here.
    auto a = read(R"(["7", "b", 3])");
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(a->id, "7");
    EXPECT_EQ(a->size, 3u);
}

TEST(JsonRecords, refusals_name_the_field_and_the_place) {
    struct Case {
        const char* body;
        const char* expected;  // prefix of the error
    };
    // Default covers an absent field only, so an explicit null for "size" is refused. The id 12.0
    // fails because it is a floating point number, and 9223372036854775808 because it is one more
    // than a signed 64-bit integer holds.
    const Case cases[] = {
        {R"({"id": 1, "name": "a", "name": "b"})", "duplicate field `name` at line 1"},
        {R"({"name": "a"})", "missing field `id` at line 1"},
        {R"({})", "missing field `id`"},
        {R"({"id": 1, "name": "a", "size": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"id": 1, "name": "a", "size": 2.5})", "invalid type: floating point `2.5`, expected u64"},
        {R"({"id": 1, "name": "a", "size": null})", "invalid type: null, expected u64"},
        {R"({"id": 1, "name": "a", "flag": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"id": 1, "name": "a", "hash": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"id": 12.0, "name": "a"})", "data did not match any variant of untagged enum StringOrInt"},
        {R"({"id": 9223372036854775808, "name": "a"})", "data did not match any variant of untagged enum StringOrInt"},
        {R"(["1"])", "invalid length 1, expected struct Rec with 5 elements"},
        {R"(["1", "a", 0, null, false, 9])", "invalid length 6, expected fewer elements in array"},
        {R"("text")", "invalid type: string \"text\", expected struct Rec"},
        {R"({"id": 1, "name": "a"} x)", "trailing characters at line 1"},
        {"{\"id\": 1,\n \"name\": 7}", "invalid type: integer `7`, expected a string at line 2"},
    };
    for (const auto& c : cases) {
        auto r = read(c.body);
        ASSERT_FALSE(r) << c.body;
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the message is left open.
        EXPECT_EQ(r.error().text.rfind(c.expected, 0), 0u) << c.body << " gave " << r.error().text;
    }
}

TEST(JsonRecords, nesting_limit_is_127_levels) {
    // Builds an array inside an array to the given depth: depth 2 gives [[]].
    auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    };
    EXPECT_TRUE(parse(nested(127)));
    auto deep = parse(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().text.find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonRecords, a_parsed_document_keeps_the_last_repeated_key) {
    auto doc = parse(R"({"id": 1, "name": "a", "name": "b"})");
    ASSERT_TRUE(doc);
    // Source::Document accepts what read refuses: the same repeated "name" is a duplicate field
    // error when a text is read straight into a record, while here the later value wins.
    auto r = read_record<Rec>(*doc, "struct Rec", kFields, Source::Document);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->name, "b");
    // The same object through a general parser and back.
    auto again = read_record<Rec>(from_nlohmann(to_nlohmann(*doc)), "struct Rec", kFields, Source::Document);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->name, "b");
}

TEST(JsonRecords, string_or_int_text_forms) {
    // Quoted text is kept as written, leading zeros included; integers come back in decimal, up to
    // the signed 64-bit maximum.
    const std::pair<const char*, const char*> cases[] = {
        {"\"0042\"", "0042"}, {"-5", "-5"}, {"9223372036854775807", "9223372036854775807"}, {"0", "0"}};
    for (auto [in, out] : cases) {
        auto v = parse(in);
        ASSERT_TRUE(v);
        auto s = read_string_or_int(*v);
        ASSERT_TRUE(s) << in;
        EXPECT_EQ(*s, out);
    }
    // These are all valid JSON, so parse must succeed and the refusal must come from
    // read_string_or_int; 1e3 counts as floating point although its value is whole.
    for (const char* bad : {"null", "true", "1e3", "[]", "{}"}) {
        auto v = parse(bad);
        ASSERT_TRUE(v);
        EXPECT_FALSE(read_string_or_int(*v)) << bad;
    }
}

TEST(JsonRecords, strings_decode_escapes_and_refuse_raw_control_characters) {
    // The raw literal hands the escapes to the parser undecoded. The pair d83d, de00 joins into
    // the single code point U+1F600, which takes four bytes in UTF-8.
    auto v = parse(R"("a\n\u00e9\ud83d\ude00")");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->text, "a\n\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_FALSE(parse("\"a\tb\""));
    // The first half of a surrogate pair stands for no character without its second half.
    EXPECT_FALSE(parse(R"("\ud83d")"));
    EXPECT_FALSE(parse("01"));
    EXPECT_FALSE(parse("[1,]"));
    EXPECT_FALSE(parse(""));
}

TEST(JsonRecords, strings_must_be_utf8) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", true},  // 2, 3 and 4 bytes
        {"\"\xFF\"", false},                                      // never a UTF-8 byte
        {"\"\x80\"", false},                                      // a continuation alone
        {"\"\xC3\"", false},                                      // cut short before the quote
        {"\"\xC0\xAF\"", false},                                  // overlong "/"
        {"\"\xE0\x80\xAF\"", false},                              // overlong, 3 bytes
        {"\"\xED\xA0\x80\"", false},                              // a surrogate
        {"\"\xF4\x90\x80\x80\"", false},                          // past U+10FFFF
        {"{\"\xFE\": 1}", false},                                 // keys too
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        EXPECT_EQ(static_cast<bool>(v), c.ok) << c.text;
        if (!c.ok && !v) {
            EXPECT_EQ(v.error().text.rfind("invalid unicode code point at line 1", 0), 0u) << v.error().text;
        }
    }
}

TEST(JsonRecords, minus_zero_is_zero_on_both_reading_paths) {
    auto strict = parse("-0");
    ASSERT_TRUE(strict);
    // The same checks run on the strict reader's own value and on one converted from nlohmann, so
    // both sources must give a plain zero for unsigned and signed reads.
    for (const Value& v : {*strict, from_nlohmann(nlohmann::json::parse("-0"))}) {
        auto u64 = read_u64(v);
        ASSERT_TRUE(u64) << u64.error().text;
        EXPECT_EQ(*u64, 0u);
        auto u32 = read_u32(v);
        ASSERT_TRUE(u32) << u32.error().text;
        EXPECT_EQ(*u32, 0u);
        auto i64 = read_i64(v);
        ASSERT_TRUE(i64) << i64.error().text;
        EXPECT_EQ(*i64, 0);
    }
    auto r = read(R"({"id": 1, "name": "a", "size": -0})");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->size, 0u);
    // Other negative numbers stay refused.
    EXPECT_FALSE(read(R"({"id": 1, "name": "a", "size": -1})"));
}

}  // namespace
}  // namespace kestro_vadu::base::json
