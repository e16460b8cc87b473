/*
 * Checks how the content security policy of a page is completed before it is sent: script hashes
 * and a nonce are merged into the policy text, whose other sources must survive. Fixed values for
 * hash and nonce make the exact result comparable; real nonces are checked on their own.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/app_context.h"
#include "shell/csp.h"

namespace kestro_vadu::shell {
namespace {

// The hash goes to scripts alone, while the nonce goes to scripts and styles. In the second case
// default-src is 'none', yet nothing is taken from it because both directives exist already.
TEST(PagePolicy, hashes_and_nonce_go_into_script_and_style_sources) {
    const struct {
        const char* policy;
        const char* amended;
    } cases[] = {
        // No script or style directive: both start from default-src.
        {"default-src 'self'; img-src 'self' data:; connect-src 'self' https://*.a.example",
         "default-src 'self'; img-src 'self' data:; connect-src 'self' https://*.a.example; "
         "script-src 'self' 'sha256-H' 'nonce-N'; style-src 'self' 'nonce-N'"},
        // Existing directives keep their sources and get ours appended.
        {"default-src 'none'; script-src 'self' https://cdn.example; style-src 'self'",
         "default-src 'none'; script-src 'self' https://cdn.example 'sha256-H' 'nonce-N'; style-src 'self' 'nonce-N'"},
        // Without default-src the new directives allow only the application.
        {"img-src data:", "img-src data:; script-src 'self' 'sha256-H' 'nonce-N'; style-src 'self' 'nonce-N'"},
        // Spacing and letter case of directive names do not matter.
        {"  DEFAULT-SRC   'self' ;;",
         "default-src 'self'; script-src 'self' 'sha256-H' 'nonce-N'; style-src 'self' 'nonce-N'"},
    };
    for (const auto& c : cases) EXPECT_EQ(amend_csp(c.policy, {"'sha256-H'"}, "N"), c.amended) << c.policy;
}

TEST(PagePolicy, the_configured_policy_keeps_its_sources) {
    agent::AgentConfig config = agent::default_agent_config();
    config.csp_connect_domains = {"kestro.example", "lumandra.example"};
    const auto ctx = app::build_app_context(nullptr, config);
    const std::string amended = amend_csp(ctx.security.csp, {"'sha256-H'"}, "N");
    // A match at position 0 means the configured policy is an unchanged prefix and the new
    // directives follow it.
    EXPECT_EQ(amended.rfind(ctx.security.csp, 0), 0u) << amended;
    EXPECT_NE(amended.find("script-src 'self' 'sha256-H' 'nonce-N'"), std::string::npos) << amended;
}

TEST(PagePolicy, nonces_are_fresh_base64_of_16_bytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string n = make_csp_nonce();
        // 16 bytes make six Base64 groups of four characters, the last one padded: 24 in all.
        EXPECT_EQ(n.size(), 24u);
        EXPECT_EQ(n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        seen.insert(n);
    }
    // A set drops duplicates, so one repeated nonce would make it smaller than 50.
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace kestro_vadu::shell
