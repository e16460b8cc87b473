/*
 * Checks the built-in agent settings and what may replace them. load_agent_config puts the user's
 * file and then an environment variable over the defaults, while apply_agent_config_overrides
 * applies one JSON text to a given config and returns whether it worked.
 */
#include "app/base/agent_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace kestro_vadu::app {
namespace {

TEST(AgentConfig, built_in_defaults_are_complete) {
    auto c = default_agent_config();
    EXPECT_EQ(c.pairing_relays.size(), 2u);
    EXPECT_EQ(c.oauth_client_id.size(), 40u);
    EXPECT_EQ(c.support_user.size(), 6u);
    EXPECT_EQ(c.support_password.size(), 12u);
    EXPECT_EQ(c.bridge_allowed_domains.size(), 6u);
    EXPECT_EQ(c.csp_connect_domains.size(), 2u);
    EXPECT_EQ(c.support_server.rfind("https://", 0), 0u);
}

TEST(AgentConfig, user_file_then_environment_override_member_by_member) {
    testing::TempHome home;
    testing::write_file(home.root() / "config" / "kestro-vadu" / "agent.json",
                        R"({"support_server": "http://127.0.0.1:1", "oauth_client_id": "from-file"})");
    setenv("KESTRO_VADU_AGENT_CONFIG_JSON", R"({"oauth_client_id": "from-env"})", 1);
    auto c = load_agent_config();
    // Removed right after loading, so that later tests in this process do not inherit the
    // override.
    unsetenv("KESTRO_VADU_AGENT_CONFIG_JSON");
    EXPECT_EQ(c.support_server, "http://127.0.0.1:1");
    EXPECT_EQ(c.oauth_client_id, "from-env");
    EXPECT_EQ(c.pairing_relays, default_agent_config().pairing_relays);
}

TEST(AgentConfig, bad_overrides_change_nothing) {
    auto c = default_agent_config();
    const auto before = c.support_server;
    EXPECT_FALSE(apply_agent_config_overrides(c, "not json"));
    // The server address alone would be valid, but the relays have the wrong type. The whole text
    // is refused, and the address must not be taken over halfway.
    EXPECT_FALSE(apply_agent_config_overrides(c, R"({"support_server": "x", "pairing_relays": "one"})"));
    EXPECT_FALSE(apply_agent_config_overrides(c, R"({"unknown": 1})"));
    EXPECT_EQ(c.support_server, before);
}

}  // namespace
}  // namespace kestro_vadu::app
