#pragma once
// Creates the agent's shared state; the one place that sees every state type.

#include "agent/app_state.h"

namespace kestro_vadu::app {

// Every member with its initial value, in declaration order.
agent::AppState make_app_state();

}  // namespace kestro_vadu::app
