/*
 * Tables for three readings of URL text: decoding a query into a map, accepting and normalising a
 * URL handed over from outside, and the form of a URL that goes into the log. The helpers
 * url_query and url_host cut their part out of a URL text. Each row pairs an input with its exact
 * result, and a refused URL gives no value.
 */
#include "bridge/url_text.h"

#include <gtest/gtest.h>

namespace kestro_vadu::bridge {
namespace {

TEST(QueryString, DecodingRules) {
    struct Case {
        const char* query;
        QueryMap expected;
    };
    // Splitting at "&" and "=" comes before decoding. That is why "%3D=%26" is one pair named "="
    // with the value "&".
    const Case cases[] = {
        {"", {}},
        {"a=1&a=2", {{"a", "2"}}},                         // the last of a repeated name
        {"flag", {{"flag", ""}}},                          // no "=": the empty value
        {"a=1&&&b=2&", {{"a", "1"}, {"b", "2"}}},          // empty pieces skipped
        {"a+b=c+d%20e", {{"a b", "c d e"}}},               // "+" and "%20" are blanks
        {"v=%2B%zz%4", {{"v", "+%zz%4"}}},                 // a "%" without two hex digits stays
        {"x=a=b", {{"x", "a=b"}}},                         // split at the first "="
        {"A=1&a=2", {{"A", "1"}, {"a", "2"}}},             // names keep their case
        {"v=%FF%C3%A9", {{"v", "\xEF\xBF\xBD\xC3\xA9"}}},  // bad UTF-8 becomes U+FFFD
        {"%3D=%26", {{"=", "&"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_query_string(c.query), c.expected) << c.query;
}

TEST(UrlText, ParsesWhatBrowsersAndLaunchersHandOver) {
    struct Case {
        const char* text;
        std::optional<std::string> parsed;
    };
    // The scheme is lower-cased but the host keeps its case here; url_host is what lower-cases it.
    // Surrounding white space goes, inner blanks and non-ASCII bytes are percent-encoded, and a
    // stray "%" becomes "%25". A text without a scheme is refused, and so is an http URL without a
    // host.
    const Case cases[] = {
        {"lmedit://open?file=1&platform=p", "lmedit://open?file=1&platform=p"},
        {"  LMEDIT:?a=1\n", "lmedit:?a=1"},
        {"lmedit:?a=b c&d=\xC3\xA9", "lmedit:?a=b%20c&d=%C3%A9"},
        {"lmedit:?a=100%", "lmedit:?a=100%25"},
        {"https://App.Example.com:8443", "https://App.Example.com:8443"},
        {"", std::nullopt},
        {"null", std::nullopt},
        {"example.com", std::nullopt},
        {"1http://x", std::nullopt},
        {"http://", std::nullopt},
        {"http://[::1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_url_text(c.text), c.parsed) << c.text;
    // The fragment starts at the first "#", so a "?" behind it opens no query.
    EXPECT_EQ(url_query("lmedit:?a=1#frag?x"), "a=1");
    EXPECT_EQ(url_query("lmedit:x#frag?x"), "");
    EXPECT_EQ(url_host("http://[::1]:80"), "[::1]");
    EXPECT_EQ(url_host("https://user@Host.Example:1/x"), "host.example");
    EXPECT_EQ(url_host("lmedit:?x"), std::nullopt);
}

TEST(UrlLogForm, TokensNeverReachTheLog) {
    struct Case {
        const char* url;
        const char* log;
    };
    // The text before the first "?" stays as written and the query is rebuilt from its decoded
    // pairs. Names are tested after decoding and without regard to case, so "tok%65n" is caught,
    // as is any name that merely contains "token". A fragment behind the query is dropped. Decoded
    // values may hold "&" or "=", so the result is for reading and not for parsing again.
    const Case cases[] = {
        {"", "[invalid URL]"},
        {"not a url", "[invalid URL]"},
        {"lmedit://open#frag", "lmedit://open#frag"},
        {"lmedit://open?", "lmedit://open"},
        {"lmedit://open?&&", "lmedit://open"},
        {"lmedit:?access_token=s1&Token=s2&ID_TOKEN=s3&x-token-y=s4&nonce=n&code=c&file=f",
         "lmedit:?access_token=[REDACTED]&Token=[REDACTED]&ID_TOKEN=[REDACTED]&x-token-y=[REDACTED]&nonce=n&code=c&"
         "file=f"},
        {"lmedit:?a=1&&b=2&flag", "lmedit:?a=1&b=2&flag="},
        {"lmedit:?v=a%20b&w=a+b&x=%26%3D", "lmedit:?v=a b&w=a b&x=&="},
        {"lmedit:?tok%65n=secret", "lmedit:?token=[REDACTED]"},
        {"lmedit:?a=1#frag", "lmedit:?a=1"},
        {"lmedit:x#frag?b=2", "lmedit:x#frag"},
        {"  LMEDIT://Open?a=1", "  LMEDIT://Open?a=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_url_for_log(c.url), c.log) << c.url;
}

}  // namespace
}  // namespace kestro_vadu::bridge
