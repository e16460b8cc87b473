/*
 * Table-driven checks of the two ways an edit request's parameters are read, from a parsed query
 * map and from a JSON body, and of the event payload built from such parameters. Both decoders end
 * in a BridgeVaduRequest that is compared as a whole, so a changed default or field name shows up
 * as an unequal struct. The JSON side also fixes how its error texts begin. The payload test
 * compares the dumped text, so a key added, dropped or renamed breaks it.
 */
#include "bridge/params.h"

#include <gtest/gtest.h>

namespace kestro_vadu::bridge {
namespace {

// Leaving the nonce out expects it absent, which is not the same as an empty string: the
// optional's equality tells the two apart.
BridgeVaduRequest req(std::string file, std::string folder, std::string platform,
                      std::optional<std::string> nonce = std::nullopt) {
    return BridgeVaduRequest{std::move(file), std::move(folder), std::move(platform), std::move(nonce)};
}

TEST(VaduParams, FromQuery) {
    struct Case {
        QueryMap query;
        BridgeVaduRequest expected;
    };
    // Among the names for one field the first non-blank value wins: file 7 beats fileId 8. Values
    // are trimmed, so " 9 " gives "9". Nothing here fails: a missing file or platform becomes "",
    // a missing folder "0".
    const Case cases[] = {
        {{{"file", "7"}, {"fileId", "8"}, {"platform", "p"}}, req("7", "0", "p")},
        {{{"file", "  "}, {"fileId", "8"}, {"platform", "p"}}, req("8", "0", "p")},  // blank passes the turn
        {{{"file", ""}, {"file_id", " 9 "}}, req("9", "0", "")},
        {{{"FileId", "1"}, {"platform_url", "p"}}, req("", "0", "p")},  // names are case-sensitive
        {{{"folder", ""}, {"folderId", "f"}, {"platformUrl", "p"}}, req("", "f", "p")},
        {{{"file", "1"}, {"platform", "p"}, {"nonce", "   "}}, req("1", "0", "p")},
        {{{"file", "1"}, {"platform", "p"}, {"nonce", " n "}}, req("1", "0", "p", "n")},
        {{}, req("", "0", "")},
    };
    for (const auto& c : cases) EXPECT_EQ(bridge_request_from_query(c.query), c.expected);
}

TEST(VaduParams, FromJsonBody) {
    struct Case {
        const char* body;
        BridgeVaduRequest expected;
    };
    // Unlike the query form, JSON strings are kept as sent, so " 1 " keeps its blanks. Unknown
    // fields are skipped whatever is nested in them. An array is read by position, and its nonce
    // may be left out.
    const Case ok[] = {
        {R"({"file":"1","platform":"p"})", req("1", "0", "p")},
        {R"({"fileId":" 1 ","folder_id":"f","platformUrl":"p","nonce":"n"})", req(" 1 ", "f", "p", "n")},
        {R"({"fileId":"","platformUrl":"p","nonce":null})", req("", "0", "p")},
        {R"({"x":{"a":[1,2]},"fileId":"1","y":[{}],"platform_url":"p"})", req("1", "0", "p")},
        {R"(["1","f","p","n"])", req("1", "f", "p", "n")},
        {R"(["1","f","p"])", req("1", "f", "p")},
    };
    for (const auto& c : ok) {
        auto r = decode_bridge_request(c.body);
        ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().text;
        EXPECT_EQ(*r, c.expected) << c.body;
    }
    struct Bad {
        const char* body;
        const char* error_start;
    };
    // The spellings of a field share one slot, and errors name it `fileId` even when file_id was
    // sent twice. A null nonce still fills its slot, so a second nonce is a duplicate. For ["1"]
    // the length given is 2, not 1: the folder can be defaulted, so the first element that is
    // really lacking is the platform at index 2.
    const Bad bad[] = {
        {R"({"fileId":"1","file":"2","platform":"p"})", "duplicate field `fileId` at line 1 column "},
        {R"({"file_id":"1","file_id":"2","platform":"p"})", "duplicate field `fileId` at line 1 column "},
        {R"({"file":"1","platform":"p","nonce":null,"nonce":"n"})", "duplicate field `nonce` at line 1 column "},
        {R"({"fileId":42,"platform":"p"})", "invalid type: integer `42`, expected a string at line 1 column "},
        {R"({"fileId":null,"platform":"p"})", "invalid type: null, expected a string at line 1 column "},
        {R"({"platformUrl":"p"})", "missing field `fileId` at line 1 column "},
        {R"({})", "missing field `fileId` at line 1 column "},
        {R"({"fileId":"1"})", "missing field `platformUrl` at line 1 column "},
        {R"([])", "invalid length 0, expected struct BridgeVaduRequest with 4 elements at line 1 column "},
        {R"(["1"])", "invalid length 2, expected struct BridgeVaduRequest with 4 elements at line 1 column "},
        {R"(["1","f","p","n","x"])", "trailing characters at line 1 column "},
        {R"("just text")", "invalid type: string \"just text\", expected struct BridgeVaduRequest at line 1 column "},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"fileId":"1","platform":"p"} x)", "trailing characters at line 1 column "},
    };
    for (const auto& c : bad) {
        auto r = decode_bridge_request(c.body);
        ASSERT_FALSE(r.ok()) << c.body;
        // Searching backwards from position 0 can match at the very start or not at all, so this
        // is a prefix test; the column number stays free.
        EXPECT_EQ(r.error().text.rfind(c.error_start, 0), 0u) << c.body << " gave " << r.error().text;
    }
}

TEST(VaduParams, PayloadAlwaysCarriesTheFourKeysAndTheCoresHostKey) {
    // nlohmann::json keeps object keys sorted, hence the alphabetical text. An absent nonce is
    // written as null, not left out.
    EXPECT_EQ(vadu_request_payload("1", "0", "https://p", std::nullopt).dump(),
              R"({"fileId":"1","folderId":"0","nonce":null,"platformHost":"p","platformUrl":"https://p"})");
    EXPECT_EQ(vadu_request_payload("1", "f", "https://p", "n").dump(),
              R"({"fileId":"1","folderId":"f","nonce":"n","platformHost":"p","platformUrl":"https://p"})");
    // The key the core's session events carry for the same platform: the
    // host alone, whatever port, path or case the URL has.
    EXPECT_EQ(vadu_request_payload("1", "0", "https://Files.Example:8443/base", std::nullopt)["platformHost"],
              "files.example");
}

}  // namespace
}  // namespace kestro_vadu::bridge
