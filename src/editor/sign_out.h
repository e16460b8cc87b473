#pragma once
// Forgetting paired accounts: their live sessions end first (final sync,
// cache cleaned once in sync, server lock released) while their credentials
// are still in place, then their clients, the signed-in identity and the
// stored credentials go. Every call blocks the calling task.

#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "editor/session.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::editor {

// `platform` is the account's platform URL or host, in any of its forms.
// Error: the English "Failed to clear credentials: {}" (the sessions, the
// client and the identity are gone by then). Pairing mode turns on when no
// account is left.
// Each ended session's card goes ("session-ended" with the reason
// "signed-out"); a document that stays open in its application keeps its copy
// watched for later saves.
base::Result<void> sign_out(agent::Application& app, std::string_view platform,
                            const base::Clock& clock = base::system_clock(), const SessionHooks& hooks = {});

// Every account and every session; pairing mode turns on.
base::Result<void> sign_out_all(agent::Application& app, const base::Clock& clock = base::system_clock(),
                                const SessionHooks& hooks = {});

}  // namespace kestro_vadu::editor
