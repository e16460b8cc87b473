// The real bridge with a real browser: playwright-core drives Debian's
// chromium (the front end's node_modules provide it).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/url_host.h"
#include "bridge/bridge_fixture.h"

namespace kestro_vadu::bridge {
namespace {

// Collects the command's standard output until end of file; standard error is included only when
// the command itself redirects it. The exit status is dropped, so a failing script shows up only
// through its output. A failed popen gives an empty string, which last_json_line turns into a
// discarded value.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

bool have_browser() {
    return std::filesystem::exists(KV_SOURCE_DIR "/ui/node_modules/playwright-core") &&
           std::filesystem::exists("/usr/bin/chromium");
}

// Skips whatever noise stands before the last object that begins with the "allowed" key, and
// parses the whole output when that key is absent. The final false turns off exceptions, so text
// that is no JSON comes back as a discarded value, which callers must test before indexing.
nlohmann::json last_json_line(const std::string& out) {
    const auto at = out.rfind("{\"allowed\"");
    return nlohmann::json::parse(at == std::string::npos ? out : out.substr(at), nullptr, false);
}

TEST(BridgeInBrowser, AnAllowedPageGetsThroughThePreflightAndAnotherSiteIsRefused) {
    if (!have_browser()) GTEST_SKIP() << "playwright-core (ui/node_modules) or chromium is missing";
    testing::BridgeUnderTest bridge;
    api::ApiClient client("https://127.0.0.2");
    // The key is the bare host, without a scheme. This entry together with frontend_ready is what
    // makes the allowed call end in 202 and an event.
    bridge.app().state().clients->lock()->emplace("127.0.0.2", client);
    bridge.app().state().frontend_ready->store(true);

    const std::string out = run("node " KV_SOURCE_DIR "/tests/bridge/browser/open_from_page.mjs " +
                                std::to_string(bridge.port()) + " https://127.0.0.2 " KV_SOURCE_DIR "/ui 2>&1");
    auto result = last_json_line(out);
    ASSERT_FALSE(result.is_discarded()) << out;
    EXPECT_EQ(result["allowed"]["status"], 202) << out;
    EXPECT_EQ(result["allowed"]["body"], nlohmann::json::parse(R"({"ok":true,"accepted":true,"error":null})"));
    EXPECT_TRUE(result["refused"].contains("error")) << out;  // the browser blocks the answer
    // A page on this computer under a name that begins with 127.0.0.1 is
    // another site: its preflight is refused, so the browser fails the call.
    EXPECT_EQ(result["named"].value("error", ""), "TypeError: Failed to fetch") << out;

    // The script reports three calls but one event is expected: a call the page sees fail must not
    // have been acted on behind its back either.
    auto events = bridge.app().events_named("vadu-request");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["fileId"], "42");
    EXPECT_EQ(events[0]["folderId"], "7");
    EXPECT_EQ(events[0]["platformUrl"], "https://127.0.0.2");
}

// The browser is the judge of what a URL's host is: it puts that host in
// the Origin of every call a page makes.
TEST(BridgeInBrowser, TheBrowserReadsEveryHostAsTheAgentDoes) {
    if (!have_browser()) GTEST_SKIP() << "playwright-core (ui/node_modules) or chromium is missing";
    // Many entries are spellings of one address: in 0x7f.1 the last part fills the remaining three
    // bytes, 2130706433 is 0x7f000001, and 0177 is octal 127. 383 is 127 + 256, so a parser that
    // cut parts down to a byte would take it for loopback. One literal is split after \x8E because
    // the following "e" would otherwise be read as another hex digit.
    const char* const urls[] = {
        "http://127.0.0.1.attacker.example/",
        "http://127.0.0.1x/",
        "http://10.1.2.3.evil.example:8080/",
        "http://0x7f.1/",
        "http://2130706433/",
        "http://127.1/",
        "http://0177.0.0.1/",
        "http://127.0.0.1./",
        "http://0X7F.0x00.0.01/",
        "http://4294967295/",
        "http://attacker.127.0.0.1/",
        "http://evil.example.0x7f/",
        "http://1.2.3.4.5/",
        "http://127.0.0.256/",
        "http://09.0.0.1/",
        "http://383.0.0.1/",
        "http://example.09/",
        "http://127.0.0.1a/",
        "http://4294967296/",
        "http://%31%32%37.0.0.1/",
        "https://app%2eKestro.example/",
        "https://a%7Cb/",
        "https://app.kestro.exampl%65/",
        "http://a%25b/",
        "http://exa%20mple.example/",
        "https://M\xC3\xBCnchen.example/",
        "https://app.kestro\xEF\xBC\x8E"
        "example/",
        "http://example.xn--a/",
        "http://[0:0:0:0:0:0:0:1]:8080/",
        "http://[::ffff:127.0.0.1]/",
        "http://[1:0:0:2:0:0:0:3]/",
        "http://[1:0:0:2:0:0:3:4]/",
        "http://[::1:2:3:4:5:6:7:8]/",
        "http://[1::2::3]/",
        "http://[::1]x/",
        "http://user:pw@127.0.0.1:9/",
        "http://127.0.0.1@evil.example/",
        "HTTP://LOCALHOST:80/",
        "http://localhost./",
        "http://127.0.0.1:99999/",
        "http://127.0.0.1:65536/",
        "https:\\\\app.kestro.example\\x",
        "https://evil.example\\@app.kestro.example/",
    };
    std::string command = "node " KV_SOURCE_DIR "/tests/bridge/browser/open_from_page.mjs - - " KV_SOURCE_DIR "/ui";
    // Single quotes keep the shell from touching backslashes, so no URL in the list may hold a
    // single quote.
    for (const char* url : urls) command += std::string(" '") + url + "'";
    const std::string out = run(command + " 2>&1");
    auto result = last_json_line(out);
    ASSERT_FALSE(result.is_discarded()) << out;
    for (const char* url : urls) {
        // Without this check, indexing a missing URL would insert null, which reads as a refusal
        // below and could agree by accident.
        ASSERT_TRUE(result["hosts"].contains(url)) << url << out;
        const auto& browser = result["hosts"][url];
        const auto ours = base::url_host_of(url);
        // Null from the browser and an empty optional from url_host_of both become "(refused)", so
        // agreeing to reject counts as a match.
        EXPECT_EQ(browser.is_null() ? "(refused)" : browser.get<std::string>(), ours ? ours->text : "(refused)") << url;
    }
}

}  // namespace
}  // namespace kestro_vadu::bridge
