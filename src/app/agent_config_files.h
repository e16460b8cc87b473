#pragma once
// Where the implementation's settings come from at start: the built-in
// defaults, the per-user file and, for tests, the environment.

#include "agent/agent_config.h"

namespace kestro_vadu::app {

// Defaults, then the per-user file, then the environment. An override that
// cannot be read is logged as a warning and skipped.
agent::AgentConfig load_agent_config();

}  // namespace kestro_vadu::app
