#include "secure_storage/platform_key.h"

#include <gtest/gtest.h>

namespace kestro_vadu::secure_storage {
namespace {

TEST(PlatformUrls, ensure_https_scheme_and_normalize) {
    struct Case {
        const char* in;
        const char* https;
        const char* normalized;
    };
    const Case cases[] = {
        {"  files.example.org  ", "https://files.example.org", "https://files.example.org"},
        {"http://files.example.org/", "http://files.example.org/", "http://files.example.org"},
        {"https://files.example.org", "https://files.example.org", "https://files.example.org"},
        {"HTTPS://files.example.org", "https://HTTPS://files.example.org", "https://HTTPS://files.example.org"},
        {"files.example.org///", "https://files.example.org///", "https://files.example.org"},
        {"https://files.example.org/ ", "https://files.example.org/", "https://files.example.org"},
        {"\u00a0\u3000host\u2003", "https://host", "https://host"},
        {"", "", ""},
        {" \t\n ", "", ""},
        // Blanks that only show once the slashes behind them are gone go too,
        // and the scheme keeps its own slashes: a normalized URL normalizes
        // to itself where it is read back.
        {"files.example.org/ /", "https://files.example.org/ /", "https://files.example.org"},
        {"files.example.org\r/", "https://files.example.org\r/", "https://files.example.org"},
        {"https://files.example.org/\u00a0/", "https://files.example.org/\u00a0/", "https://files.example.org"},
        {"/", "https:///", "https://"},
        {"https://", "https://", "https://"},
        {"http:// /", "http:// /", "http://"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ensure_https_scheme(c.in), c.https) << c.in;
        EXPECT_EQ(normalize_platform_url(c.in), c.normalized) << c.in;
        EXPECT_EQ(normalize_platform_url(c.normalized), c.normalized) << c.in;
    }
}

TEST(PlatformKeys, percent_encoding_neither_splits_nor_merges_hosts) {
    struct Case {
        const char* url;
        const char* key;
    };
    const Case cases[] = {
        {"https://files%2eexample.org", "files.example.org"},  // one host, however it is written
        {"https://FILES%2Eexample.org/", "files.example.org"},
        {"https://a%7Cb", "a%7cb"},  // no "|" out of the host
        {"https://a%2Fb", "a%2fb"},  // nor "/" (it would add a folder)
        {"a|b", "a%7cb"},            // not a URL: the text, still without its bar
    };
    for (const auto& c : cases) EXPECT_EQ(platform_host_of(c.url), c.key) << c.url;
    EXPECT_EQ(platform_host_of("https://files%2eexample.org"), platform_host_of("https://files.example.org"));

    // Another platform's file cannot take this session's key.
    EXPECT_NE(session_key("https://a%7Cb", "c"), session_key("https://a", "b|c"));
    EXPECT_NE(session_key("a|b", "c"), session_key("a", "b|c"));
}

}  // namespace
}  // namespace kestro_vadu::secure_storage
