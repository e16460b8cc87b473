/*
 * Builds the agent's settings by applying overrides in turn to one `AgentConfig` that starts from
 * the defaults. The order of the sources is their precedence, from the per-user file up to the
 * JSON text in the environment. A source that fails does not keep the later ones from being
 * applied.
 */
#include "app/agent_config_files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "platform/known_folders.h"

namespace kestro_vadu::app {
namespace {

void apply_file(agent::AgentConfig& c, const std::filesystem::path& path, bool must_exist) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // The per-user file is optional, so its absence passes silently; a file named through the
        // environment was asked for, so its absence is logged.
        if (must_exist)
            base::log::warn(base::log::kCoreTarget, "[STARTUP] Cannot read agent configuration {}", path.string());
        return;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto r = agent::apply_agent_config_overrides(c, ss.str()); !r)
        base::log::warn(base::log::kCoreTarget, "[STARTUP] Ignoring agent configuration {}: {}", path.string(),
                        r.error().text);
}

}  // namespace

agent::AgentConfig load_agent_config() {
    agent::AgentConfig c = agent::default_agent_config();
    if (auto dir = platform::config_folder()) apply_file(c, *dir / "kestro-vadu" / "agent.json", false);
    // A variable that is set but empty counts as unset.
    if (const char* f = std::getenv("KESTRO_VADU_AGENT_CONFIG"); f && *f) apply_file(c, f, true);
    if (const char* j = std::getenv("KESTRO_VADU_AGENT_CONFIG_JSON"); j && *j) {
        if (auto r = agent::apply_agent_config_overrides(c, j); !r)
            base::log::warn(base::log::kCoreTarget, "[STARTUP] Ignoring KESTRO_VADU_AGENT_CONFIG_JSON: {}",
                            r.error().text);
    }
    return c;
}

}  // namespace kestro_vadu::app
