// The running agent takes edit requests as a user's desktop hands them
// over: "lmedit:" links opened with xdg-open and gio, and its bridge
// refuses a forged Host header and an origin of another site from curl.

#include <gtest/gtest.h>

#include <regex>

#include "support/desktop_session.h"

namespace kestro_vadu::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStart = 60s;  // sanitizer builds start WebKit slowly

// A command line run with the agent's own environment, as a desktop
// session would run it.
std::string in_session(const DesktopSession& desk, const std::string& command) {
    std::string env = "env -i PATH=/usr/bin:/bin";
    for (const auto& e : desk.agent_env()) env += " '" + e + "'";
    return desk.run(env + " " + command);
}

TEST(IntakeDesktop, LinksFromXdgOpenAndGioReachTheRunningAgent) {
    DesktopSession desk(DesktopSession::Bus::Bare);
    Child agent = desk.start_agent();
    ASSERT_TRUE(desk.wait_for_log("[BRIDGE] Listening on http://127.0.0.1:", kStart)) << desk.log_text();
    ASSERT_TRUE(desk.wait_for_log("[PAIRING]", kStart)) << desk.log_text();
    std::smatch m;
    const std::string log = desk.log_text();
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\[BRIDGE\] Listening on http://127\.0\.0\.1:(\d+))")));
    const std::string port = m[1];

    // curl as a page that made its own name resolve to 127.0.0.1 would send.
    const std::string curl = "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + port + "/health";
    EXPECT_EQ(desk.run(curl + " -H 'Host: evil.example:" + port + "'"), "403");
    EXPECT_EQ(desk.run(curl), "200");
    // ... and as a page under a name that merely begins with the address.
    const std::string named = " -H 'Origin: http://127.0.0.1.attacker.example:8080'";
    EXPECT_EQ(desk.run(curl + named), "403");
    EXPECT_EQ(desk.run("curl -s -o /dev/null -w '%{http_code}' -X POST http://127.0.0.1:" + port +
                       "/open -H 'Content-Type: application/json'" + named +
                       R"( -d '{"fileId":"43","platformUrl":"https://127.0.0.2","folderId":"7"}')"),
              "403");
    EXPECT_EQ(desk.run(curl + " -H 'Origin: http://127.0.0.1:8080'"), "200");

    in_session(desk, "xdg-open 'lmedit://open?file=41&platform=127.0.0.2&access_token=s3cr3t'");
    ASSERT_TRUE(desk.wait_for_log(
        "[DEEP-LINK] Received: lmedit://open?file=41&platform=127.0.0.2&access_token=[REDACTED]", kStart))
        << desk.log_text();
    ASSERT_TRUE(
        desk.wait_for_log("[DEEP-LINK] Deferring edit-request for file=41 platform=https://127.0.0.2 "
                          "(client=false, frontend_ready=",
                          20s))
        << desk.log_text();

    in_session(desk, "gio open 'lmedit:?fileId=42&platform_url=127.0.0.2'");
    ASSERT_TRUE(desk.wait_for_log("[DEEP-LINK] Received: lmedit:?fileId=42&platform_url=127.0.0.2", kStart))
        << desk.log_text();
    EXPECT_TRUE(desk.wait_for_log("[QUEUE] Deferring edit-request for file=42 platform=https://127.0.0.2", 20s));
    EXPECT_EQ(desk.log_text().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(desk.log_text().find("file=43"), std::string::npos) << desk.log_text();
    EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace kestro_vadu::testing
