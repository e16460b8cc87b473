// The real bridge with a real browser: playwright-core drives Debian's
// chromium (the front end's node_modules provide it).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "bridge/bridge_fixture.h"

namespace kestro_vadu::bridge {
namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(BridgeInBrowser, AnAllowedPageGetsThroughThePreflightAndAnotherSiteIsRefused) {
    const std::filesystem::path ui = KV_SOURCE_DIR "/ui/node_modules/playwright-core";
    if (!std::filesystem::exists(ui) || !std::filesystem::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "playwright-core (ui/node_modules) or chromium is missing";
    testing::BridgeUnderTest bridge;
    api::ApiClient client("https://127.0.0.2");
    bridge.app().state().clients->lock()->emplace("127.0.0.2", client);
    bridge.app().state().frontend_ready->store(true);

    const std::string out = run("node " KV_SOURCE_DIR "/tests/bridge/browser/open_from_page.mjs " +
                                std::to_string(bridge.port()) + " https://127.0.0.2 " KV_SOURCE_DIR "/ui 2>&1");
    const auto at = out.rfind("{\"allowed\"");
    auto result = nlohmann::json::parse(at == std::string::npos ? out : out.substr(at), nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << out;
    EXPECT_EQ(result["allowed"]["status"], 202) << out;
    EXPECT_EQ(result["allowed"]["body"], nlohmann::json::parse(R"({"ok":true,"accepted":true,"error":null})"));
    EXPECT_TRUE(result["refused"].contains("error")) << out;  // the browser blocks the answer

    auto events = bridge.app().events_named("vadu-request");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["fileId"], "42");
    EXPECT_EQ(events[0]["folderId"], "7");
    EXPECT_EQ(events[0]["platformUrl"], "https://127.0.0.2");
}

}  // namespace
}  // namespace kestro_vadu::bridge
