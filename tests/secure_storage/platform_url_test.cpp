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
        {"/", "https:///", "https:"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ensure_https_scheme(c.in), c.https) << c.in;
        EXPECT_EQ(normalize_platform_url(c.in), c.normalized) << c.in;
    }
}

}  // namespace
}  // namespace kestro_vadu::secure_storage
