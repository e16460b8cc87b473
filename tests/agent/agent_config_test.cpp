/*
 * Checks the built-in agent configuration and the JSON overrides laid over it. Each test starts
 * from fresh defaults, applies override texts and looks at the result: an accepted text changes
 * the members it names, a refused one leaves the configuration as it was.
 */
#include "agent/agent_config.h"

#include <gtest/gtest.h>

namespace kestro_vadu::agent {
namespace {

TEST(AgentConfig, built_in_defaults_are_complete) {
    auto c = agent::default_agent_config();
    EXPECT_EQ(c.pairing_relays.size(), 2u);
    EXPECT_EQ(c.oauth_client_id.size(), 40u);
    EXPECT_EQ(c.support_user.size(), 6u);
    EXPECT_EQ(c.support_password.size(), 12u);
    EXPECT_EQ(c.bridge_allowed_domains.size(), 4u);
    EXPECT_EQ(c.bridge_subdomain_only_domains.size(), 2u);
    EXPECT_EQ(c.bridge_ports, (std::vector<std::uint16_t>{18523, 18524}));
    EXPECT_EQ(c.bridge_max_connections, 256u);
    EXPECT_EQ(c.csp_connect_domains.size(), 2u);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(c.support_server.rfind("https://", 0), 0u);
}

TEST(AgentConfig, bad_overrides_change_nothing) {
    auto c = agent::default_agent_config();
    const auto before = c.support_server;
    EXPECT_FALSE(agent::apply_agent_config_overrides(c, "not json"));
    // The first key is acceptable by itself; the bad list beside it must make the whole text fail,
    // so "x" must not show up in the check of support_server below.
    EXPECT_FALSE(agent::apply_agent_config_overrides(c, R"({"support_server": "x", "pairing_relays": "one"})"));
    EXPECT_FALSE(agent::apply_agent_config_overrides(c, R"({"unknown": 1})"));
    // 65536 is one more than a 16-bit port can hold, and the valid port before it must not be
    // kept.
    for (const char* bad :
         {R"({"bridge_ports": []})", R"({"bridge_ports": [18523, 65536]})", R"({"bridge_ports": ["18523"]})",
          R"({"bridge_max_connections": 0})", R"({"bridge_max_connections": -1})"})
        EXPECT_FALSE(agent::apply_agent_config_overrides(c, bad)) << bad;
    EXPECT_EQ(c.support_server, before);
    EXPECT_EQ(c.bridge_ports, (std::vector<std::uint16_t>{18523, 18524}));
}

TEST(AgentConfig, tests_move_the_bridge_to_a_free_port) {
    auto c = agent::default_agent_config();
    // Port 0 asks the system to pick a free port, so it is accepted, while a connection limit of 0
    // is refused.
    ASSERT_TRUE(agent::apply_agent_config_overrides(c, R"({"bridge_ports": [0], "bridge_max_connections": 8})"));
    EXPECT_EQ(c.bridge_ports, (std::vector<std::uint16_t>{0}));
    EXPECT_EQ(c.bridge_max_connections, 8u);
}

TEST(AgentConfig, the_first_update_check_waits_15_s_unless_told_otherwise) {
    auto c = agent::default_agent_config();
    EXPECT_EQ(c.update_first_check_delay, std::chrono::milliseconds(15'000));
    ASSERT_TRUE(agent::apply_agent_config_overrides(c, R"({"update_first_check_delay_ms": 300})"));
    EXPECT_EQ(c.update_first_check_delay, std::chrono::milliseconds(300));
    // 4294967296 is 2^32, one past the largest 32-bit unsigned value.
    for (const char* bad :
         {R"({"update_first_check_delay_ms": -1})", R"({"update_first_check_delay_ms": "300"})",
          R"({"update_first_check_delay_ms": 1.5})", R"({"update_first_check_delay_ms": 4294967296})"})
        EXPECT_FALSE(agent::apply_agent_config_overrides(c, bad)) << bad;
    // Refusals keep the earlier override of 300 and do not fall back to the default.
    EXPECT_EQ(c.update_first_check_delay, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace kestro_vadu::agent
