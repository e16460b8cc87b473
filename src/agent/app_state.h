#pragma once
// The agent's shared state, created once at start-up and handed to every
// command handler and task. Each member is a shared handle with its own lock,
// so that a task takes only the members it needs. The state types belong to
// their subsystems; this header only names them.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/records.h"
#include "base/guarded.h"

namespace kestro_vadu::editor {
struct ActiveSession;
struct KeptCopyWatches;
}  // namespace kestro_vadu::editor
namespace kestro_vadu::api {
class ApiClient;
}
namespace kestro_vadu::retry_queue {
struct RetryQueue;
}
namespace kestro_vadu::cache {
struct PersistedIdentity;
}
namespace kestro_vadu::bridge {
struct PendingVaduRequest;
}

namespace kestro_vadu::agent {

// What the tray icon shows: the image of a status, with the status's count,
// and the tooltip; empty until the setup has given the icon its look.
struct TrayShown {
    std::string status;  // "ok", "error" or "offline"
    std::uint32_t count = 0;
    std::string tooltip;
};

struct AppState {
    // session_key -> live editing session
    std::shared_ptr<base::Guarded<std::map<std::string, std::shared_ptr<editor::ActiveSession>>>> sessions;
    // platform host -> that platform's API client
    std::shared_ptr<base::Guarded<std::map<std::string, api::ApiClient>>> clients;
    std::shared_ptr<base::Guarded<std::optional<std::uint16_t>>> bridge_port;
    std::shared_ptr<retry_queue::RetryQueue> retry_queue;
    std::shared_ptr<base::Guarded<std::optional<cache::PersistedIdentity>>> identity;
    std::shared_ptr<base::Guarded<std::vector<bridge::PendingVaduRequest>>> pending_vadu_requests;
    std::shared_ptr<std::atomic<bool>> frontend_ready;
    std::shared_ptr<base::Guarded<std::vector<RecoveryEntry>>> recovery_report;
    // Kept so that a status reported again changes nothing on the desktop.
    std::shared_ptr<base::Guarded<TrayShown>> tray_shown;
    // The copies that a finish left under documents still open, watched for
    // a later save.
    std::shared_ptr<editor::KeptCopyWatches> kept_copy_watches;
};

}  // namespace kestro_vadu::agent
