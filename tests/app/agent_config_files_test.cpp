/*
 * Checks that load_agent_config layers its sources member by member: the built-in defaults, then
 * agent.json in the user's config folder, then the JSON in an environment variable.
 */
#include "app/agent_config_files.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace kestro_vadu::app {
namespace {

TEST(AgentConfig, user_file_then_environment_override_member_by_member) {
    testing::TempHome home;
    testing::write_file(home.root() / "config" / "kestro-vadu" / "agent.json",
                        R"({"support_server": "http://127.0.0.1:1", "oauth_client_id": "from-file"})");
    setenv("KESTRO_VADU_AGENT_CONFIG_JSON", R"({"oauth_client_id": "from-env"})", 1);
    auto c = load_agent_config();
    unsetenv("KESTRO_VADU_AGENT_CONFIG_JSON");
    EXPECT_EQ(c.support_server, "http://127.0.0.1:1");
    EXPECT_EQ(c.oauth_client_id, "from-env");
    // Neither source names the relays, so the built-in list stays.
    EXPECT_EQ(c.pairing_relays, agent::default_agent_config().pairing_relays);
}

}  // namespace
}  // namespace kestro_vadu::app
