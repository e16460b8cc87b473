/*
 * Checks how the text of an update manifest becomes a record that can be acted on.
 * decode_update_manifest turns JSON into five strings or into an error with a position;
 * normalize_manifest then trims those strings and refuses a record that lacks a required one. Two
 * predicates judge a record by its name or its url, and quote_value gives the escaped, quoted form
 * of a string. The larger tests walk a table of cases and stream the input into the failure
 * message, so a failing row can be told from the others.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

namespace kestro_vadu::updater {
namespace {

// The arguments follow the order of the manifest's array form: version, name, md5, url, comment.
// The empty default is what the decoder has to yield when a manifest carries no comment.
UpdateManifest record(std::string version, std::string name, std::string md5, std::string url,
                      std::string comment = "") {
    return {std::move(version), std::move(name), std::move(md5), std::move(url), std::move(comment)};
}

TEST(DecodeUpdateManifest, AcceptsObjectsInAnyOrderAndArraysOfFourOrFive) {
    const auto full = record("2.0.0", "KestroVadu.run", "abc", "https://u.example/k.run", "fixes");
    const auto no_comment = record("2.0.0", "KestroVadu.run", "abc", "https://u.example/k.run");
    struct Case {
        const char* body;
        UpdateManifest expected;
    };
    // Array rows are read by position, and four elements leave the comment empty. In the last row
    // the raw string hands the decoder a JSON escape, which it must turn into a dot, so the
    // version comes out as 2.0.
    const Case cases[] = {
        {R"({"version":"2.0.0","name":"KestroVadu.run","md5":"abc","url":"https://u.example/k.run","comment":"fixes"})",
         full},
        {R"({"url":"https://u.example/k.run","md5":"abc","name":"KestroVadu.run","version":"2.0.0"})", no_comment},
        // Other keys are skipped whatever they hold; keys compare with case.
        {R"({"Version":{"a":[1,null]},"version":"2.0.0","name":"KestroVadu.run","md5":"abc","x":[1,2],"n":null,
            "url":"https://u.example/k.run","size":5})",
         no_comment},
        {"\r\n\t "
         "{\"version\":\"2.0.0\",\"name\":\"KestroVadu.run\",\"md5\":\"abc\",\"url\":\"https://u.example/k.run\"} \n",
         no_comment},
        {R"(["2.0.0","KestroVadu.run","abc","https://u.example/k.run"])", no_comment},
        {R"(["2.0.0","KestroVadu.run","abc","https://u.example/k.run","fixes"])", full},
        // Blank fields are the check's business, not the decoder's.
        {R"({"version":" ","name":"","md5":"","url":""})", record(" ", "", "", "")},
        {R"({"version":"2\u002e0","name":"n","md5":"m","url":"u"})", record("2.0", "n", "m", "u")},
    };
    for (const auto& c : cases) {
        auto m = decode_update_manifest(c.body);
        // ASSERT and not EXPECT, because the next line dereferences the result. The streamed text
        // is evaluated on failure only, so error() is not called on a good result.
        ASSERT_TRUE(m.ok()) << c.body << ": " << m.error().text;
        EXPECT_EQ(*m, c.expected) << c.body;
    }
}

TEST(DecodeUpdateManifest, RefusalsNameTheFaultAndWhereTheReaderStopped) {
    struct Case {
        const char* body;
        const char* error;
    };
    // Columns count from 1: in the row with the version 2, the brace, the quoted key and the colon
    // fill columns 1 to 11, so the number is at 12. A missing field is noticed at the closing
    // brace, and the first one in record order is named: with md5 and url both absent, the error
    // says md5.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"name":"a","version":"1","name":"a"})", "duplicate field `name` at line 1 column 34"},
        // The duplicate is reported at once: the wrong comment after it is not.
        {R"({"comment":"x","comment":"x","version":1})", "duplicate field `comment` at line 1 column 26"},
        {R"({"version":"1","name":"n","md5":"m","url":"u","comment":null})",
         "invalid type: null, expected a string at line 1 column 60"},
        {R"({"version":2,"name":"n","md5":"m","url":"u"})",
         "invalid type: integer `2`, expected a string at line 1 column 12"},
        {R"({"Version":"2","name":"n","md5":"m","url":"u"})", "missing field `version` at line 1 column 46"},
        {R"({"name":"n","md5":"m"})", "missing field `version` at line 1 column 22"},
        {R"({"version":"1","name":"n"})", "missing field `md5` at line 1 column 26"},
        {R"({"version":"1","name":"n","md5":"m","url":"u"}{})", "trailing characters at line 1 column 46"},
        {R"({"version":"1","name":"n","md5":"m","url":"u"} x)", "trailing characters at line 1 column 47"},
        {R"(["1","n","m"])", "invalid length 3, expected struct UpdateManifest with 5 elements at line 1 column 13"},
        {R"(["1","n","m","u","c","extra"])", "trailing characters at line 1 column 22"},
        {R"(["1","n","m",4])", "invalid type: integer `4`, expected a string at line 1 column 14"},
        {R"("2.0.0")", "invalid type: string \"2.0.0\", expected struct UpdateManifest at line 1 column 7"},
        {"null", "invalid type: null, expected struct UpdateManifest at line 1 column 4"},
        {R"({"version":"1",})", "trailing comma at line 1 column 15"},
    };
    for (const auto& c : cases) {
        auto m = decode_update_manifest(c.body);
        // A body that decodes after all must end the test here, since error() is read next.
        ASSERT_FALSE(m.ok()) << c.body;
        EXPECT_EQ(m.error().text, c.error) << c.body;
    }
}

TEST(NormalizeManifest, TrimsEveryFieldLowersTheDigestAndNeedsFourOfThem) {
    // The digest ends in U+3000, so trimming has to know Unicode white space and not just ASCII.
    // The digest alone changes case; the name keeps its capitals. The comment of two spaces
    // shrinks to nothing and is still accepted.
    auto m = normalize_manifest(record("\t2.0.0 ", " KestroVadu.run", " 9E107D9D372BB6826BD81D3542A419D6\u3000",
                                       " https://u.example/k.run\n", "  "));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(*m, record("2.0.0", "KestroVadu.run", "9e107d9d372bb6826bd81d3542a419d6", "https://u.example/k.run"));

    // Each record blanks exactly one required field, so leaving any one of them unchecked fails a
    // row. The last url counts as blank only if the no-break space, bytes C2 A0, is trimmed too.
    for (const auto& blank : {record(" ", "n", "m", "u"), record("1", "\t", "m", "u"), record("1", "n", "", "u"),
                              record("1", "n", "m", " \xC2\xA0 ")}) {
        auto r = normalize_manifest(blank);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text, "update manifest missing required fields");
    }
}

TEST(ManifestChecks, ProductIsNamedInTheNameOrElseTheUrl) {
    struct Case {
        const char* name;
        const char* url;
        bool product;
    };
    // Letter case is ignored and the whole url is searched, host included: vAdU.example is enough
    // although the path says just setup.run. The letters must be adjacent, so "va du" and
    // "v-a-d-u" do not count.
    const Case cases[] = {
        {"KESTROVADU-2.0.run", "https://cdn.example/x", true},
        {"setup.run", "https://cdn.example/Vadu/setup.run", true},
        {"setup.run", "https://vAdU.example/setup.run", true},
        {"setup.run", "https://cdn.example/setup.run", false},
        {"va du.run", "https://cdn.example/v-a-d-u", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(manifest_looks_like_product(record("2", c.name, "m", c.url)), c.product) << c.name << " " << c.url;
}

TEST(ManifestChecks, PlatformIsTheRunSuffixOfTheNameOrElseTheUrl) {
    struct Case {
        const char* name;
        const char* url;
        bool matches;
    };
    // The suffix is compared with the plain end of the trimmed text. A url ending in a.run?x=1
    // therefore fails because of its query, and the name "run" fails for want of the dot.
    const Case cases[] = {
        {" Setup.RUN ", "https://x/y", true},
        {"setup.run.zip", "https://x/setup.run", false},
        {"notes.txt", "https://x/setup.run", false},  // the url is not consulted
        {" \t", "https://x/Setup.RUN", true},
        {"", "  ", false},
        {".run", "", true},
        {"run", "https://x/a.run", false},
        {"", "https://x/a.run?x=1", false},
        {"setup.exe", "", false},
        {"setup.msi", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(manifest_matches_platform(record("2", c.name, "m", c.url)), c.matches) << c.name << " " << c.url;
}

TEST(QuoteValue, EscapesQuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(quote_value("KestroVadu.run"), "\"KestroVadu.run\"");
    EXPECT_EQ(quote_value("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // Tab and newline have short escapes, while byte 1 is written with x and two hex digits.
    EXPECT_EQ(quote_value("a\tb\nc\x01"), "\"a\\tb\\nc\\x01\"");
}

}  // namespace
}  // namespace kestro_vadu::updater
