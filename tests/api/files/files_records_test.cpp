/*
 * Checks how JSON becomes file and folder records, and when a file's lock value counts as locked.
 * Records are read in two ways: parse_file_info_text and parse_folder_info_text work on raw text,
 * so they notice repeated keys and can say where they stopped, while read_file_info takes a
 * document that is already parsed and knows neither. Both an object and an array in field order
 * are accepted. Error texts are mostly compared by their start, because the position follows at
 * the end.
 */
#include "api/files/records.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro_vadu::api::files {
namespace {

using nlohmann::json;

// Only id, name and parent_id are required. The numeric id comes out as the text "42", a missing
// size as 0, missing flags as false and the other fields as absent, so a size of 0 does not tell
// whether the server sent one.
TEST(FileRecords, a_minimal_object_takes_every_default) {
    auto r = parse_file_info_text(R"({"id": 42, "name": "Report.docx", "parent_id": "7"})");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->id, "42");
    EXPECT_EQ(r->name, "Report.docx");
    EXPECT_EQ(r->parent_id, "7");
    EXPECT_EQ(r->size, 0u);
    EXPECT_FALSE(r->can_write);
    EXPECT_FALSE(r->can_download);
    EXPECT_FALSE(r->hash);
    EXPECT_FALSE(r->modification);
    EXPECT_FALSE(r->guid);
    EXPECT_FALSE(r->nb_versions);
    EXPECT_FALSE(r->lock);
}

TEST(FileRecords, a_full_object_keeps_every_field_unchanged) {
    auto r = parse_file_info_text(R"({"id": "a1", "name": " x\u00e9\n ", "parent_id": -3, "size": 18446744073709551615,
        "hash": "ABC", "modification": "2024-01-02", "guid": "g", "can_write": true, "can_download": true,
        "nb_versions": 4, "lock": {"locked": true, "by": "bob"}, "unknown": [1, {"deep": null}]})");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->id, "a1");
    EXPECT_EQ(r->name, " x\xC3\xA9\n ");  // escapes decoded, nothing trimmed
    EXPECT_EQ(r->parent_id, "-3");
    EXPECT_EQ(r->size, 18446744073709551615u);
    EXPECT_EQ(r->hash, "ABC");
    EXPECT_EQ(r->modification, "2024-01-02");
    EXPECT_EQ(r->guid, "g");
    EXPECT_TRUE(r->can_write);
    EXPECT_TRUE(r->can_download);
    EXPECT_EQ(r->nb_versions, 4u);
    ASSERT_TRUE(r->lock);
    // The lock is kept as JSON and not turned into a flag; is_locked_value interprets it later.
    // JSON objects compare by content, so the order of their keys plays no part.
    EXPECT_EQ(*r->lock, json::parse(R"({"locked": true, "by": "bob"})"));
}

// Text is kept as it is, leading zeros included, while numbers must be integers within the signed
// 64-bit range and are written out in decimal.
TEST(FileRecords, identifiers_accept_text_and_signed_64_bit_integers) {
    struct Case {
        const char* id;
        const char* expected;  // nullptr: the record fails
    };
    // The limits are exact: 9223372036854775807 passes and one more fails, although it would fit
    // the unsigned size field. 12.0 and 1e3 fail because of how they are written, even though
    // their values are whole.
    const Case cases[] = {
        {R"("0042")", "0042"},
        {"-5", "-5"},
        {"0", "0"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775808", nullptr},
        {"12.0", nullptr},
        {"1e3", nullptr},
        {"true", nullptr},
        {"null", nullptr},
        {"[1]", nullptr},
        {R"({"v": 1})", nullptr},
    };
    for (const auto& c : cases) {
        // The other two required fields are valid, so a failure can only come from the id under
        // test.
        std::string body = std::string(R"({"name": "n", "parent_id": 1, "id": )") + c.id + "}";
        auto r = parse_file_info_text(body);
        if (c.expected) {
            ASSERT_TRUE(r) << c.id << ": " << r.error().text;
            EXPECT_EQ(r->id, c.expected);
        } else {
            ASSERT_FALSE(r) << c.id;
            EXPECT_EQ(r.error().text.rfind("data did not match any variant of untagged enum StringOrInt", 0), 0u)
                << c.id << " gave " << r.error().text;
        }
    }
}

// Each body breaks one rule of the text reader, or several where the row shows which is reported
// first.
TEST(FileRecords, refusals_of_the_body_reader) {
    struct Case {
        const char* body;
        const char* expected;  // prefix of the error text
    };
    // With both id and name missing, id is reported, as it is declared first. A null already
    // counts as the first hash, so a second one is a duplicate. 18446744073709551616 is one past
    // the unsigned 64-bit range and is read as a floating point number, hence its message. Arrays
    // need at least the three required elements and at most eleven, and a skipped unknown member
    // must still be valid JSON.
    const Case cases[] = {
        // required fields, in declared order
        {R"({"id": 1, "parent_id": 2})", "missing field `name`"},
        {R"({"parent_id": 2})", "missing field `id`"},
        {R"({"id": 1, "name": "n"})", "missing field `parent_id`"},
        {R"({"id": 1, "name": null, "parent_id": 2})", "invalid type: null, expected a string"},
        {R"({"id": 1, "name": 5, "parent_id": 2})", "invalid type: integer `5`, expected a string"},
        {R"({"id": 1, "name": "n", "parent_id": null})", "data did not match any variant"},
        // repeated keys fail as soon as the second one is met
        {R"({"id": 1, "name": "a", "name": "b", "parent_id": 2})", "duplicate field `name`"},
        {R"({"id": 1, "name": "a", "parent_id": 2, "hash": null, "hash": "x"})", "duplicate field `hash`"},
        // wrong kinds
        {R"({"id": 1, "name": "n", "parent_id": 2, "size": null})", "invalid type: null, expected u64"},
        {R"({"id": 1, "name": "n", "parent_id": 2, "size": "12"})", "invalid type: string \"12\", expected u64"},
        {R"({"id": 1, "name": "n", "parent_id": 2, "size": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"id": 1, "name": "n", "parent_id": 2, "size": 2.5})", "invalid type: floating point `2.5`"},
        {R"({"id": 1, "name": "n", "parent_id": 2, "size": 18446744073709551616})", "invalid type: floating point"},
        {R"({"id": 1, "name": "n", "parent_id": 2, "hash": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"id": 1, "name": "n", "parent_id": 2, "can_write": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"id": 1, "name": "n", "parent_id": 2, "can_write": null})", "invalid type: null, expected a boolean"},
        {R"({"id": 1, "name": "n", "parent_id": 2, "can_download": "true"})", "invalid type: string"},
        {R"({"id": 1, "name": "n", "parent_id": 2, "nb_versions": -2})", "invalid value: integer `-2`"},
        // array form
        {R"(["1", "n"])", "invalid length 2, expected struct FileInfo with 11 elements"},
        {R"([])", "invalid length 0, expected struct FileInfo with 11 elements"},
        {R"(["1", "n", "2", 0, null, null, null, false, false, null, null, 9])", "invalid length 12"},
        {R"(["1", "n", "2", "big"])", "invalid type: string \"big\", expected u64"},
        // anything else in the record's place
        {R"("text")", "invalid type: string \"text\", expected struct FileInfo"},
        {"7", "invalid type: integer `7`, expected struct FileInfo"},
        {"null", "invalid type: null, expected struct FileInfo"},
        // the body as a whole
        {R"({"id": 1, "name": "n", "parent_id": 2} {})", "trailing characters"},
        {R"({"id": 1, "name": "n", "parent_id": 2, "unknown": [1,}})", "expected value"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        auto r = parse_file_info_text(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().text.rfind(c.expected, 0), 0u) << c.body << " gave " << r.error().text;
        // Most expected texts stop before the position, so its presence is checked separately for
        // each row.
        EXPECT_NE(r.error().text.find(" at line "), std::string::npos) << c.body << " gave " << r.error().text;
    }
}

// Keys match by exact case, so "ID" and "Name" are unknown keys and not duplicates. If "Name" were
// taken for name, its number 3 would make the record fail.
TEST(FileRecords, white_space_around_the_record_and_unknown_keys_change_nothing) {
    auto plain = parse_file_info_text(R"({"id": 1, "name": "n", "parent_id": 2})");
    auto noisy = parse_file_info_text(
        " \t\r\n{\"ID\": 5, \"x\": {\"a\": [true, null, 1.5e9]}, \"id\": 1, \"name\": \"n\", \"parent_id\": 2, "
        "\"Name\": 3}\n\r\t ");
    ASSERT_TRUE(plain);
    ASSERT_TRUE(noisy) << noisy.error().text;
    EXPECT_EQ(noisy->id, plain->id);
    EXPECT_EQ(noisy->name, plain->name);
    EXPECT_EQ(noisy->parent_id, plain->parent_id);
}

// Null stands for absence only in fields that may be absent. For size and the two flags, which
// have defaults, the refusals above show that null is an error.
TEST(FileRecords, null_optionals_read_as_absent) {
    auto r = parse_file_info_text(
        R"({"id": 1, "name": "n", "parent_id": 2, "hash": null, "modification": null, "guid": null,
            "nb_versions": null, "lock": null})");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(r->hash);
    EXPECT_FALSE(r->modification);
    EXPECT_FALSE(r->guid);
    EXPECT_FALSE(r->nb_versions);
    EXPECT_FALSE(r->lock);
}

// Elements are matched by position alone. A short array is filled up with the same defaults as an
// object, as long as id, name and parent_id are there.
TEST(FileRecords, the_array_form_fills_fields_in_declared_order) {
    auto three = parse_file_info_text(R"(["10", "a.txt", "3"])");
    ASSERT_TRUE(three) << three.error().text;
    EXPECT_EQ(three->id, "10");
    EXPECT_EQ(three->name, "a.txt");
    EXPECT_EQ(three->parent_id, "3");
    EXPECT_EQ(three->size, 0u);
    EXPECT_FALSE(three->hash);
    EXPECT_FALSE(three->lock);

    // The neighbouring flags have different values, true then false, so swapping can_write and
    // can_download would be noticed. The same holds for "h", "m" and "g" among the text fields.
    auto all = parse_file_info_text(R"([1, "b", 2, 30, "h", "m", "g", true, false, 6, [1]])");
    ASSERT_TRUE(all) << all.error().text;
    EXPECT_EQ(all->size, 30u);
    EXPECT_EQ(all->hash, "h");
    EXPECT_EQ(all->modification, "m");
    EXPECT_EQ(all->guid, "g");
    EXPECT_TRUE(all->can_write);
    EXPECT_FALSE(all->can_download);
    EXPECT_EQ(all->nb_versions, 6u);
    EXPECT_EQ(all->lock, json::array({1}));
}

// The lock is kept as a value, yet its depth counts together with the record around it: depth 127
// means the record plus 126 nested arrays, and one more array is refused.
TEST(FileRecords, nesting_is_limited_to_127_levels_including_the_lock) {
    auto body_with_lock_depth = [](std::size_t depth) {
        // The record object itself is the first level.
        return std::string(R"({"id": 1, "name": "n", "parent_id": 2, "lock": )") + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    auto ok = parse_file_info_text(body_with_lock_depth(127));
    ASSERT_TRUE(ok) << ok.error().text;
    // The outermost array of the lock holds another array, so it is not empty and counts as
    // locked.
    EXPECT_TRUE(is_locked_value(*ok));
    auto deep = parse_file_info_text(body_with_lock_depth(128));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().text.find("recursion limit exceeded"), std::string::npos) << deep.error().text;
}

// Lines and columns count from 1. On the fourth line the blank is column 1, the quoted key takes 2
// to 7, the colon 8, the next blank 9 and true 10 to 13, so the position is the last character of
// the refused value.
TEST(FileRecords, errors_carry_the_place_where_the_reader_stood) {
    auto r = parse_file_info_text("{\"id\": 1,\n \"name\": \"n\",\n \"parent_id\": 2,\n \"size\": true}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "invalid type: boolean `true`, expected u64 at line 4 column 13");
}

// Parsing has already reduced the repeated name to its last value, so read_file_info cannot see
// the duplicate that parse_file_info_text refuses. Its messages are compared whole, which also
// shows that no position is added.
TEST(FileRecords, a_parsed_document_keeps_the_last_repeated_key_and_has_no_position) {
    auto doc = json::parse(R"({"id": 1, "name": "first", "name": "second", "parent_id": 2})");
    auto r = read_file_info(doc);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->name, "second");

    auto bad = read_file_info(json::parse(R"({"id": 1, "parent_id": 2})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "missing field `name`");
    auto wrong = read_file_info(json::parse(R"({"id": 1, "name": "n", "parent_id": 2, "size": -4})"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text, "invalid value: integer `-4`, expected u64");
}

// Unlike a file, a folder may lack its parent, which then reads as empty text. A null parent is
// still refused, because the field has a default but does not accept null.
TEST(FolderRecords, reads_and_refusals) {
    struct Case {
        const char* body;
        const char* id;         // nullptr: fails
        const char* parent_id;  // expected parent, or the error prefix when failing
    };
    // The array form takes two or three elements: ["9", "Docs"] leaves the parent empty, while one
    // element or four are refused for their length. A numeric parent becomes text, so -1 is read
    // as "-1".
    const Case cases[] = {
        {R"({"id": 5, "name": "Docs", "parent_id": 1})", "5", "1"},
        {R"({"id": "5", "name": "Docs"})", "5", ""},
        {R"(["9", "Docs"])", "9", ""},
        {R"([9, "Docs", -1])", "9", "-1"},
        {R"({"id": 5, "name": "Docs", "parent_id": null})", nullptr, "data did not match any variant"},
        {R"({"id": 5})", nullptr, "missing field `name`"},
        {R"({"name": "Docs"})", nullptr, "missing field `id`"},
        {R"({"id": 5, "name": "a", "name": "b"})", nullptr, "duplicate field `name`"},
        {R"(["9"])", nullptr, "invalid length 1, expected struct FolderInfo with 3 elements"},
        {R"([9, "Docs", 1, 2])", nullptr, "invalid length 4"},
        {R"(true)", nullptr, "invalid type: boolean `true`, expected struct FolderInfo"},
    };
    for (const auto& c : cases) {
        auto r = parse_folder_info_text(c.body);
        if (c.id) {
            ASSERT_TRUE(r) << c.body << ": " << r.error().text;
            EXPECT_EQ(r->id, c.id);
            // The accepted rows share the name "Docs", so the table needs no column for it.
            EXPECT_EQ(r->name, "Docs");
            EXPECT_EQ(r->parent_id, c.parent_id);
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().text.rfind(c.parent_id, 0), 0u) << c.body << " gave " << r.error().text;
        }
    }
}

// The kind of value decides first. Null, a missing member, an empty array and an empty object are
// not locked, text is locked whatever it says, and a number is locked only if it is a non-zero
// integer in the signed 64-bit range. An object is judged by its locked member if it has one, and
// otherwise counts as locked when it is not empty.
TEST(FileRecords, is_locked_value_reads_every_kind_of_lock) {
    struct Case {
        const char* lock;  // JSON text of the lock member, nullptr: no member
        bool locked;
    };
    // Text is not interpreted, so "false" and even "" are locked. Numbers written as fractions or
    // with an exponent are not, so 1.0 and 1e2 give false, as does 9223372036854775808, one past
    // the signed limit. Inside an object, an empty array or object as the locked member does lock,
    // unlike the same value used as the lock itself. {"Locked": false} has no locked member
    // because of its capital letter, and counts as a non-empty object.
    const Case cases[] = {
        {nullptr, false},
        {"null", false},
        {"true", true},
        {"false", false},
        {"2", true},
        {"-1", true},
        {"0", false},
        {"1.5", false},
        {"1.0", false},
        {"1e2", false},
        {"9223372036854775807", true},
        {"9223372036854775808", false},
        {R"("")", true},
        {R"("false")", true},
        {"[0]", true},
        {"[]", false},
        {"{}", false},
        {R"({"locked": "no"})", true},
        {R"({"locked": {}})", true},
        {R"({"locked": []})", true},
        {R"({"locked": true})", true},
        {R"({"locked": false})", false},
        {R"({"locked": 0})", false},
        {R"({"locked": 3})", true},
        {R"({"locked": 2.5})", false},
        {R"({"locked": null})", false},
        {R"({"by": "alice"})", true},
        {R"({"Locked": false})", true},
    };
    for (const auto& c : cases) {
        std::string body = R"({"id": 1, "name": "n", "parent_id": 2)";
        // A null pointer leaves the member out altogether, which is a different body from the row
        // with the JSON text null; both must read as not locked.
        if (c.lock) body += std::string(R"(, "lock": )") + c.lock;
        body += "}";
        auto r = parse_file_info_text(body);
        ASSERT_TRUE(r) << body << ": " << r.error().text;
        EXPECT_EQ(is_locked_value(*r), c.locked) << (c.lock ? c.lock : "absent");
    }
}

}  // namespace
}  // namespace kestro_vadu::api::files
