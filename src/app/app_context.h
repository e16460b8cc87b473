#pragma once
// The agent's built-in configuration: identity, windows, the content-security
// policy, the tray icon, the URL scheme, the open-URL rule and the permission
// set of the front-end pages.

#include <memory>

#include "agent/agent_config.h"
#include "agent/app_context.h"

namespace kestro_vadu::app {

// The built-in configuration; `config` supplies the two platform domains of
// the policy's connection sources and the development address.
agent::AppContext build_app_context(std::shared_ptr<const agent::AssetSet> assets, const agent::AgentConfig& config);

}  // namespace kestro_vadu::app
