/*
 * Feeds literal JSON and plain-text bodies to the readers of the support server's answers and
 * compares the value or the error text that comes back. Cases sit in tables whose loops stream the
 * body into the failure message, so a bad row can be told from its neighbours. Folder bodies pass
 * through a small adapter that flattens the result. Root-folder cases go through the account
 * reader first, so they also depend on it accepting the body.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support_report/answers.h"

namespace kestro_vadu::support_report {
namespace {

using namespace std::string_literals;

// What a reader made of a body: the id, or the refusal's cause.
struct Outcome {
    std::optional<std::string> id;
    std::string error;
};

// An accepted empty id and a refusal stay distinct: {"id":""} gives an engaged id holding "",
// while a refusal gives nullopt plus the error text.
Outcome folder(std::string_view body) {
    auto r = read_folder_response(body);
    if (r) return {r->id, ""};
    return {std::nullopt, r.error().text};
}

// String ids are kept character for character, so "0042" keeps its zeros, while numbers are
// reprinted in decimal, so -0 reads "0". The two long numbers are 2^63-1 and -2^63, the ends of
// the signed range. An "id" nested inside "parent" does not compete with the outer one.
TEST(SupportAnswers, FolderIdsComeAsStringsOrSigned64BitIntegers) {
    struct Case {
        std::string body;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {R"({"id":42})", "42"},
        {R"({"id":"42"})", "42"},
        {R"({"id":-7})", "-7"},
        {R"({"id":"0042"})", "0042"},
        {R"({"id":""})", ""},
        {R"({"id":"a\u00e9\"b"})", "aé\"b"},
        {R"({"id":9223372036854775807})", "9223372036854775807"},
        {R"({"id":-9223372036854775808})", "-9223372036854775808"},
        {R"({"id":-0})", "0"},
        {"  {\"id\":1}\r\n\t ", "1"},
        {R"({"name":"x","id":5,"parent":{"id":[1,{"deep":null}]},"list":[true,"x"]})", "5"},
    };
    for (const auto& c : cases) EXPECT_EQ(folder(c.body).id, c.id) << c.body;
}

// The first two rows lie one step outside the signed range. 4.0 and 1e3 are refused although their
// values are whole, and a repeated key is refused instead of letting one of the two win.
TEST(SupportAnswers, FolderAnswersThatAreRefusedSayWhy) {
    struct Case {
        std::string body;
        std::string cause;  // the start of the reader's text
    };
    const std::string no_variant = "data did not match any variant of untagged enum Val";
    const Case cases[] = {
        {R"({"id":9223372036854775808})", no_variant},
        {R"({"id":-9223372036854775809})", no_variant},
        {R"({"id":4.0})", no_variant},
        {R"({"id":1e3})", no_variant},
        {R"({"id":true})", no_variant},
        {R"({"id":null})", no_variant},
        {R"({"id":[1]})", no_variant},
        {R"({"id":{"id":1}})", no_variant},
        {R"({"id":1,"id":2})", "duplicate field `id`"},
        {R"({})", "missing field `id`"},
        {R"({"ID":1})", "missing field `id`"},
        {R"({"id":1} x)", "trailing characters"},
        {"", "EOF while parsing a value"},
        {"   ", "EOF while parsing a value"},
        {R"("42")", "invalid type"},
        {"42", "invalid type"},
        {"null", "invalid type"},
        {"{\"id\":\"\xff\"}", "invalid unicode code point"},
        {"{\"\xff\":1,\"id\":1}", "invalid unicode code point"},
    };
    for (const auto& c : cases) {
        auto o = folder(c.body);
        EXPECT_FALSE(o.id) << c.body;
        // Only the start is compared, so text after the cause does not matter. An error shorter
        // than the cause is a plain mismatch, since substr from 0 cannot throw.
        EXPECT_EQ(o.error.substr(0, c.cause.size()), c.cause) << c.body << " -> " << o.error;
    }
}

TEST(SupportAnswers, AccountNeedsAllThreeKeysAndKeepsItsRootsInOrder) {
    auto ok = read_account_info(R"({"roots":[123,"x",{"id":1}],"login":"bob","id":7,"extra":{}})");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->id, "7");
    EXPECT_EQ(ok->login, "bob");
    ASSERT_EQ(ok->roots.size(), 3u);
    EXPECT_EQ(ok->roots[1].text, "x");

    // One defect per body. The last one ends a string on \xc3, a UTF-8 lead byte without its
    // continuation.
    for (const char* body :
         {R"({"id":1,"login":"a"})", R"({"id":1,"login":"a","roots":null})", R"({"id":1,"login":null,"roots":[]})",
          R"({"id":1,"login":5,"roots":[]})", R"({"login":"a","roots":[]})", R"({"id":1,"login":"a","roots":{}})",
          "{\"id\":1,\"login\":\"a\",\"roots\":[\"\xc3\"]}"})
        EXPECT_FALSE(read_account_info(body).ok()) << body;
    // An empty array is a valid answer, unlike a missing or null one; it is the root-folder
    // chooser that refuses it later.
    auto empty_roots = read_account_info(R"({"id":"u","login":"a","roots":[]})");
    ASSERT_TRUE(empty_roots.ok());
    EXPECT_TRUE(empty_roots->roots.empty());
}

// Only the first root counts: [-1,5] yields nothing although 5 would do. Numeric roots are
// unsigned here, so 2^64-1 passes and 2^64 does not, whereas folder ids stop at 2^63-1.
TEST(SupportAnswers, RootFolderIsTheFirstRootWhenItIsUsable) {
    struct Case {
        std::string roots;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {R"([123,"x"])", "123"},
        {R"(["abc"])", "abc"},
        {R"([""])", ""},
        {R"([18446744073709551615])", "18446744073709551615"},
        {R"([0])", "0"},
        {R"([])", std::nullopt},
        {R"([-1,5])", std::nullopt},
        {R"([1.5,5])", std::nullopt},
        {R"([1e2])", std::nullopt},
        {R"([18446744073709551616])", std::nullopt},
        {R"([true,5])", std::nullopt},
        {R"([null,5])", std::nullopt},
        {R"([[5]])", std::nullopt},
        {R"([{"id":5},5])", std::nullopt},
    };
    for (const auto& c : cases) {
        // The row is spliced in as raw JSON. The account must read well even when its root is
        // unusable, which places the refusal in the chooser.
        auto account = read_account_info(R"({"id":1,"login":"s","roots":)" + c.roots + "}");
        ASSERT_TRUE(account.ok()) << c.roots;
        auto root = support_root_folder_id(*account);
        if (c.id) {
            ASSERT_TRUE(root.ok()) << c.roots;
            EXPECT_EQ(*root, *c.id) << c.roots;
        } else {
            ASSERT_FALSE(root.ok()) << c.roots;
            EXPECT_EQ(root.error().text, "Support account has no root folder") << c.roots;
        }
    }
}

TEST(SupportAnswers, TokenOfALoginAnswer) {
    struct Case {
        std::string text;
        std::optional<std::string> token;
    };
    // A string "token" in an object or a body that is one JSON string is taken as it stands, even
    // when empty. Other bodies fall back to their text, trimmed of outer whitespace and quotes:
    // a"b keeps its inner quote, and {"token":5} comes back whole. Two quotes are a JSON string
    // and give "", but three are not JSON, strip down to nothing and are refused.
    const Case cases[] = {
        {R"({"token":"abc.def"})", "abc.def"},
        {R"({"token":""})", ""},
        {R"({"user":"x","token":"t"})", "t"},
        {R"("plain-json-string")", "plain-json-string"},
        {"  \"spaced\"\n", "spaced"},
        {"\n  raw token text \r\n", "raw token text"},
        {"\"unclosed", "unclosed"},
        {"\"\"\"both\"\"", "both"},
        {"a\"b", "a\"b"},
        {R"("")", ""},
        {R"(" ")", " "},
        {R"({"token":null})", R"({"token":null})"},
        {R"({"token":5})", R"({"token":5})"},
        {R"( {"other":1} )", R"({"other":1})"},
        {"\u00a0tok\u2003", "tok"},
        {"", std::nullopt},
        {" \t\r\n", std::nullopt},
        {"\"", std::nullopt},
        {"\"\"\"", std::nullopt},
        {" \"\"\"\"  ", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = support_token_from_text(c.text);
        if (c.token) {
            ASSERT_TRUE(t.ok()) << c.text;
            EXPECT_EQ(*t, *c.token) << c.text;
        } else {
            ASSERT_FALSE(t.ok()) << c.text;
            EXPECT_EQ(t.error().text, "No token in support server response") << c.text;
        }
    }
}

}  // namespace
}  // namespace kestro_vadu::support_report
