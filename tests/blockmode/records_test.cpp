/*
 * Feeds literal JSON texts to the parsers of the block-mode answers and pins down which members
 * may be absent or null, which values fail the whole answer, and how the failure is worded. Each
 * parser turns one text into either a record or an error, and the tests share no state. Several
 * records can also be written as arrays, with their members told apart by position. Error texts
 * are mostly compared by their beginning, because a position in the input can follow.
 */
#include "blockmode/records.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro_vadu::blockmode {
namespace {

using nlohmann::json;

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned. An empty prefix matches any text.
bool starts_with(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

TEST(SyncCheckRecords, an_empty_object_has_no_hashes_file_or_task) {
    auto r = parse_sync_check_response("{}");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(r->hashes);
    EXPECT_FALSE(r->file);
    EXPECT_FALSE(r->task);
}

TEST(SyncCheckRecords, a_full_answer_reads_every_member) {
    // Both ids keep their JSON type, a number for `id` and a text for `parent_id`. A text for
    // `nb_versions` does not make the answer fail.
    auto r = parse_sync_check_response(R"({"hashes": ["a", "b"], "task": {"length": 77},
        "file": {"id": 42, "name": "r.docx", "parent_id": "7", "size": 5, "hash": "h", "modification": "m",
                 "guid": "g", "can_write": true, "can_download": true, "lock": true, "nb_versions": "skipped"}})");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->hashes, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(r->task);
    EXPECT_EQ(r->task->length, 77u);
    ASSERT_TRUE(r->file);
    EXPECT_EQ(r->file->id, json(42));
    EXPECT_EQ(r->file->name, "r.docx");
    EXPECT_EQ(r->file->parent_id, json("7"));
    EXPECT_EQ(r->file->size, 5u);
    EXPECT_EQ(r->file->hash, "h");
    EXPECT_EQ(r->file->modification, "m");
    EXPECT_EQ(r->file->guid, "g");
    EXPECT_TRUE(r->file->can_write);
    EXPECT_TRUE(r->file->can_download);
}

TEST(SyncCheckRecords, the_file_is_read_loosely) {
    struct Case {
        const char* file;
        bool ok;
        json id;
        std::optional<std::uint64_t> size;
    };
    // `id` takes any JSON value and is null when absent. `size` and `name` may be null, but a
    // negative size or a number as name fails. `can_write` may be left out, yet an explicit null
    // is refused.
    const Case cases[] = {
        {R"({})", true, nullptr, std::nullopt},
        {R"({"id": null, "size": null})", true, nullptr, std::nullopt},
        {R"({"id": [1, {"a": 2.5}]})", true, json::parse(R"([1, {"a": 2.5}])"), std::nullopt},
        {R"({"id": true, "name": null, "parent_id": null})", true, true, std::nullopt},
        {R"({"size": 0})", true, nullptr, 0u},
        {R"({"can_write": null})", false, nullptr, std::nullopt},
        {R"({"size": -1})", false, nullptr, std::nullopt},
        {R"({"name": 3})", false, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_sync_check_response(std::string(R"({"file": )") + c.file + "}");
        ASSERT_EQ(bool(r), c.ok) << c.file << (r ? "" : ": " + r.error().text);
        // A refused text has no record to look at, so the checks below are for accepted ones.
        if (!c.ok) continue;
        ASSERT_TRUE(r->file) << c.file;
        EXPECT_EQ(r->file->id, c.id) << c.file;
        // A size of 0 stays distinct from no size: the first gives 0, while null or a missing
        // member gives an empty optional.
        EXPECT_EQ(r->file->size, c.size) << c.file;
    }
}

TEST(SyncCheckRecords, the_task_length_defaults_to_zero_and_refuses_null_and_negatives) {
    auto empty = parse_sync_check_response(R"({"task": {}})");
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_EQ(empty->task->length, 0u);
    // Only a missing length falls back to 0; one that is present must be a whole number of at
    // least 0.
    for (const char* bad : {R"({"task": {"length": null}})", R"({"task": {"length": -1}})",
                            R"({"task": {"length": 1.5}})", R"({"task": "x"})"}) {
        auto r = parse_sync_check_response(bad);
        EXPECT_FALSE(r) << bad;
    }
    auto named = parse_sync_check_response(R"({"task": 3})");
    ASSERT_FALSE(named);
    EXPECT_TRUE(starts_with(named.error().text, "invalid type: integer `3`, expected struct SyncCheckTask"))
        << named.error().text;
}

TEST(SyncCheckRecords, a_failure_inside_a_nested_record_names_one_position) {
    auto r = parse_sync_check_response("{\"file\": {\"can_write\": null}}");
    ASSERT_FALSE(r);
    const std::string& text = r.error().text;
    EXPECT_TRUE(starts_with(text, "invalid type: null, expected a boolean at line 1 column ")) << text;
    // The first and the last match are the same only if the position stands there once. The prefix
    // check above makes sure that there is one at all. An error passed up from the inner record
    // must not gain a second position from the outer one.
    EXPECT_EQ(text.find(" at line "), text.rfind(" at line ")) << text;
}

TEST(SyncCheckRecords, a_repeated_key_fails_even_inside_a_nested_record) {
    // A parsed JSON object keeps one value for each key, so the repeat has to be noticed while the
    // text is being read.
    auto r = parse_sync_check_response(R"({"file": {"name": "a", "name": "b"}})");
    ASSERT_FALSE(r);
    EXPECT_TRUE(starts_with(r.error().text, "duplicate field `name`")) << r.error().text;
    auto outer = parse_sync_check_response(R"({"hashes": [], "hashes": []})");
    ASSERT_FALSE(outer);
    EXPECT_TRUE(starts_with(outer.error().text, "duplicate field `hashes`")) << outer.error().text;
}

TEST(SyncCheckRecords, the_array_form_and_other_values) {
    // The elements stand for hashes, file and task in that order, and null leaves a member out.
    auto arr = parse_sync_check_response(R"([["h0"], null, {"length": 9}])");
    ASSERT_TRUE(arr) << arr.error().text;
    EXPECT_EQ(arr->hashes, (std::vector<std::string>{"h0"}));
    EXPECT_FALSE(arr->file);
    EXPECT_EQ(arr->task->length, 9u);
    // Elements missing at the end count as absent, so even the empty array reads; four elements
    // are one more than there are members.
    auto empty_arr = parse_sync_check_response("[]");
    EXPECT_TRUE(empty_arr);
    auto too_long = parse_sync_check_response("[null, null, null, null]");
    EXPECT_FALSE(too_long);
    auto text = parse_sync_check_response(R"("x")");
    ASSERT_FALSE(text);
    EXPECT_TRUE(starts_with(text.error().text, "invalid type: string \"x\", expected struct SyncCheckResponse"))
        << text.error().text;
    // Anything but blanks after a complete value fails the answer.
    auto trailing = parse_sync_check_response("{} x");
    EXPECT_FALSE(trailing);
}

TEST(HashesRecords, hashes_are_required_texts) {
    auto ok = parse_hashes_response(R"({"hashes": []})");
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_TRUE(ok->hashes.empty());

    struct Case {
        const char* body;
        const char* error_prefix;
    };
    // An empty list is a valid answer, but a missing or null one is not. The array form needs its
    // one element here, unlike the sync check answer, where an empty array reads.
    const Case cases[] = {
        {"{}", "missing field `hashes`"},
        {R"({"hashes": null})", "invalid type: null, expected a sequence"},
        {R"({"hashes": ["a", 5]})", "invalid type: integer `5`, expected a string"},
        {"[]", "invalid length 0, expected struct HashesResponse with 1 element"},
        {"7", "invalid type: integer `7`, expected struct HashesResponse"},
    };
    for (const auto& c : cases) {
        auto r = parse_hashes_response(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_TRUE(starts_with(r.error().text, c.error_prefix)) << c.body << " gave " << r.error().text;
    }
}

TEST(SubBlockRecords, signatures_need_a_32_bit_xor_and_an_md5) {
    struct Case {
        const char* sig;
        const char* error_prefix;  // nullptr: reads
    };
    // 4294967295 is the largest value of 32 bits; one more must fail and not wrap to 0. When both
    // members are missing, `xor` is the one reported.
    const Case cases[] = {
        {R"({"xor": 0, "md5": "m"})", nullptr},
        {R"({"xor": 4294967295, "md5": "m"})", nullptr},
        {R"([12, "m"])", nullptr},
        {R"({"xor": 4294967296, "md5": "m"})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"xor": -1, "md5": "m"})", "invalid value: integer `-1`, expected u32"},
        {R"({"md5": "m"})", "missing field `xor`"},
        {R"({})", "missing field `xor`"},
        {R"({"xor": 1})", "missing field `md5`"},
        {R"([1])", "invalid length 1, expected struct SubBlockSig with 2 elements"},
        {R"("s")", "invalid type: string \"s\", expected struct SubBlockSig"},
    };
    for (const auto& c : cases) {
        // The signature sits in two lists: the outer one has an entry for each block, the inner
        // one an entry for each signature of that block.
        auto r = parse_sub_block_hashes_response(std::string(R"({"hashes": [[)") + c.sig + "]]}");
        if (c.error_prefix == nullptr) {
            EXPECT_TRUE(r) << c.sig << ": " << r.error().text;
            continue;
        }
        ASSERT_FALSE(r) << c.sig;
        EXPECT_TRUE(starts_with(r.error().text, c.error_prefix)) << c.sig << " gave " << r.error().text;
    }
}

TEST(SubBlockRecords, one_list_per_requested_block_in_order) {
    auto r = parse_sub_block_hashes_response(R"({"hashes": [[], [{"xor": 7, "md5": "abc"}]]})");
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->hashes.size(), 2u);
    // The empty list keeps its place. Dropping it would move the second block's signatures to
    // index 0 and tie them to the wrong block.
    EXPECT_TRUE(r->hashes[0].empty());
    EXPECT_EQ(r->hashes[1], (std::vector<SubBlockSig>{{7, "abc"}}));

    // Null is refused for the whole list and for a single block alike; a block without signatures
    // has to be written as an empty list.
    for (const char* bad : {R"({"hashes": [[], null]})", R"({"hashes": null})", "{}", "[]"}) {
        auto f = parse_sub_block_hashes_response(bad);
        EXPECT_FALSE(f) << bad;
    }
    auto short_arr = parse_sub_block_hashes_response("[]");
    EXPECT_TRUE(
        starts_with(short_arr.error().text, "invalid length 0, expected struct SubBlockHashesResponse with 1 element"))
        << short_arr.error().text;
}

TEST(SyncUploadRecords, the_file_is_optional_but_must_be_a_file_info) {
    // An absent file, a null one and an answer with only an unknown member all read as no file.
    for (const char* none : {"{}", R"({"file": null})", R"({"other": 1})"}) {
        auto r = parse_sync_upload_response(none);
        ASSERT_TRUE(r) << none << ": " << r.error().text;
        EXPECT_FALSE(r->file) << none;
    }
    auto ok = parse_sync_upload_response(R"({"file": {"id": 3, "name": "n", "parent_id": 1, "size": 10}})");
    ASSERT_TRUE(ok) << ok.error().text;
    ASSERT_TRUE(ok->file);
    // The number 3 comes out as text here, whereas the file of a sync check keeps its id as JSON.
    EXPECT_EQ(ok->file->id, "3");
    EXPECT_EQ(ok->file->size, 10u);

    // This file record needs a name, while the one in a sync check answer may even be an empty
    // object.
    auto bad = parse_sync_upload_response(R"({"file": {"id": 3, "parent_id": 1}})");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(starts_with(bad.error().text, "missing field `name`")) << bad.error().text;
    auto wrong = parse_sync_upload_response("true");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(starts_with(wrong.error().text, "invalid type: boolean `true`, expected struct SyncUploadResponse"))
        << wrong.error().text;
}

}  // namespace
}  // namespace kestro_vadu::blockmode
