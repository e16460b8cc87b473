/*
 * Checks how the updater's settings are read from the environment and turned into the addresses to
 * ask for a manifest. env_flag and manifest_base_url read variables, falling back to a default or
 * a built-in address; manifest_os_version supplies a text for the query. manifest_candidate_urls
 * combines base, version, platform and system version into two addresses in a fixed order, or
 * returns an error. Tables list inputs beside the exact result, so a change in trimming, order or
 * encoding shows up as a differing string.
 */
#include "updater/switches.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace kestro_vadu::updater {
namespace {

using testing::ScopedEnv;

TEST(EnvFlag, OnlyTheFourYesWordsTurnASetSwitchOn) {
    struct Case {
        std::optional<std::string> value;
        bool default_value;
        bool expected;
    };
    // The default matters only when the variable is unset or unreadable. A set value outside the
    // yes words means off, so "", "2" and even "enabled" turn off a switch whose default is true.
    // The row starting with bytes C2 A0 spells yes after a no-break space, which has to be
    // trimmed.
    const Case cases[] = {
        {std::nullopt, true, true},
        {std::nullopt, false, false},
        {" TRUE ", false, true},
        {"Yes", false, true},
        {"on", false, true},
        {"1", false, true},
        {"\xC2\xA0y\x65s\t", false, true},
        {"0", true, false},
        {"off", true, false},
        {"no", true, false},
        {"enabled", true, false},
        {"", true, false},
        {"2", true, false},
        {"\xFF", true, true},  // not UTF-8: counts as unset
        {"\xFF", false, false},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("KV_TEST_SWITCH", c.value);
        EXPECT_EQ(env_flag("KV_TEST_SWITCH", c.default_value), c.expected)
            << (c.value ? "\"" + *c.value + "\"" : "unset") << " default " << c.default_value;
    }
}

TEST(ManifestBaseUrl, TheVariableWinsUnlessBlankAndBothAreTrimmed) {
    struct Case {
        std::optional<std::string> variable;
        const char* built_in;
        std::optional<std::string> expected;
    };
    // A variable holding only blanks does not switch the address off; it gives way to the built-in
    // one. No address results only when both are blank after trimming.
    const Case cases[] = {
        {std::nullopt, "https://updates.example/vadu", "https://updates.example/vadu"},
        {" https://mirror.example/feed \n", "https://updates.example", "https://mirror.example/feed"},
        {"   ", " https://updates.example ", "https://updates.example"},
        {"", "", std::nullopt},
        {std::nullopt, " \t", std::nullopt},
        {"\xFF", "https://updates.example", "https://updates.example"},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set(kUrlVariable, c.variable);
        EXPECT_EQ(manifest_base_url(c.built_in), c.expected) << c.built_in;
    }
}

TEST(ManifestOsVersion, FallsBackToTheSystemName) {
    EXPECT_EQ(manifest_os_version("6.1.0"), "6.1.0");
    EXPECT_EQ(manifest_os_version(std::nullopt), "linux");
    // An empty version is treated like an absent one, so the query never carries an empty
    // os_version from here.
    EXPECT_EQ(manifest_os_version(""), "linux");
}

TEST(ManifestCandidateUrls, TheBaseThenItsStemWithTheSystemsPath) {
    struct Case {
        const char* path;
        const char* first;
        const char* second;
    };
    // The second address drops a closing slash and a known last segment (version, binaries or
    // prod.json, in exactly this case) before the system's path is added. A repeated prod.json
    // goes entirely, but only one version does: /feed/version/version keeps /feed/version. Any
    // other ending, such as latest.json, stays as a directory.
    const Case cases[] = {
        {"", "/", "/linux/default/prod.json"},
        {"/", "/", "/linux/default/prod.json"},
        {"/feed/version", "/feed/version", "/feed/linux/default/prod.json"},
        {"/feed/binaries/", "/feed/binaries/", "/feed/linux/default/prod.json"},
        {"/feed/prod.json", "/feed/prod.json", "/feed/linux/default/prod.json"},
        {"/feed/prod.json/prod.json", "/feed/prod.json/prod.json", "/feed/linux/default/prod.json"},
        {"/feed/PROD.JSON", "/feed/PROD.JSON", "/feed/PROD.JSON/linux/default/prod.json"},
        {"/feed/latest.json", "/feed/latest.json", "/feed/latest.json/linux/default/prod.json"},
        {"/feed/Version", "/feed/Version", "/feed/Version/linux/default/prod.json"},
        {"/feed/version/version", "/feed/version/version", "/feed/version/linux/default/prod.json"},
        {"/a%20b/", "/a%20b/", "/a%20b/linux/default/prod.json"},
    };
    // Both candidates carry the same query, and its parameter order is part of the comparison.
    const std::string query = "?version=1.0.0&os=linux&arch=x86_64&os_version=6.1.0";
    for (const auto& c : cases) {
        auto urls =
            manifest_candidate_urls(std::string("https://updates.example") + c.path, "1.0.0", std::nullopt, "6.1.0");
        ASSERT_TRUE(urls.ok()) << c.path << ": " << urls.error().text;
        // Comparing whole vectors fixes the number of candidates and their order too: the base as
        // given comes first.
        EXPECT_EQ(*urls, (std::vector<std::string>{"https://updates.example" + std::string(c.first) + query,
                                                   "https://updates.example" + std::string(c.second) + query}))
            << c.path;
    }
}

TEST(ManifestCandidateUrls, QueryReplacesTheBasesOwnAndCarriesOnlyWhatIsGiven) {
    struct Case {
        const char* base;
        const char* version;
        std::optional<std::string> platform;
        const char* os_version;
        const char* first;
    };
    // The base's own query is dropped, not merged: channel=beta disappears and os=windows does not
    // override linux. A blank version or platform is left out altogether instead of being sent
    // empty. In the encoding row the ampersand must become %26, or the rest of the platform would
    // read as another parameter.
    const Case cases[] = {
        {"https://u.example/feed?channel=beta&os=windows", "1.0.0", std::nullopt, "6.1.0",
         "https://u.example/feed?version=1.0.0&os=linux&arch=x86_64&os_version=6.1.0"},
        {"https://u.example/feed", " ", " ", "linux", "https://u.example/feed?os=linux&arch=x86_64&os_version=linux"},
        {"https://u.example/feed", " 1.0.0 ", " files.example.org ", "6.1",
         "https://u.example/feed?version=1.0.0&os=linux&arch=x86_64&os_version=6.1&platform=files.example.org"},
        // Form encoding: a space becomes "+", everything but "*-._" and
        // alphanumerics is percent-encoded.
        {"https://u.example/feed", "1.0 rc", "h\xC3\xA9/x&y=z", "6.1",
         "https://u.example/feed?version=1.0+rc&os=linux&arch=x86_64&os_version=6.1&platform=h%C3%A9%2Fx%26y%3Dz"},
        // A fragment stays behind the new query; scheme and host in lower case.
        {"HTTPS://U.Example:8443/feed#top", "1", std::nullopt, "6",
         "https://u.example:8443/feed?version=1&os=linux&arch=x86_64&os_version=6#top"},
    };
    for (const auto& c : cases) {
        auto urls = manifest_candidate_urls(c.base, c.version, c.platform, c.os_version);
        ASSERT_TRUE(urls.ok()) << c.base;
        // front() on an empty vector is undefined, so the size is asserted before it is used.
        ASSERT_EQ(urls->size(), 2u) << c.base;
        EXPECT_EQ(urls->front(), c.first) << c.base;
    }
}

TEST(ManifestCandidateUrls, ABaseThatIsNotAnAbsoluteUrlGivesNoCandidate) {
    // The three bases fail in different ways: no scheme, a path alone, and a space inside the
    // host.
    for (const char* base : {"updates.example/feed", "/feed/prod.json", "https://exa mple/"}) {
        auto urls = manifest_candidate_urls(base, "1.0.0", std::nullopt, "6.1.0");
        ASSERT_FALSE(urls.ok()) << base;
        // rfind with position 0 can match at the start only, so this tests for a prefix. The
        // reason after the colon is left open, while the base must be quoted unchanged.
        EXPECT_EQ(urls.error().text.rfind(std::string("invalid auto update manifest URL ") + base + ": ", 0), 0u)
            << urls.error().text;
    }
}

}  // namespace
}  // namespace kestro_vadu::updater
