#pragma once
// What "/open" does with an edit request: clean and check its parameters,
// ping the platform with its nonce, bring the panel up, then hand the
// request to the front end or park it in the pending queue. The answer tells
// the web application what became of it.

#include <cstdint>

#include "agent/application.h"
#include "base/clock.h"
#include "bridge/params.h"
#include "bridge/replies.h"

namespace kestro_vadu::bridge {

struct OpenOutcome {
    std::uint16_t status = 0;
    BridgeReply reply;
};

OpenOutcome handle_open_request(agent::Application& app, const BridgeVaduRequest& request,
                                const base::Clock& clock = base::system_clock());

}  // namespace kestro_vadu::bridge
