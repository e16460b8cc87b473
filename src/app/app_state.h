#pragma once
// The agent's shared state, created once at start-up and handed to every
// command handler and task. Each member is a shared handle with its own lock,
// so that a task takes only the members it needs.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "app/base/guarded.h"
#include "app/base/records.h"
#include "bridge/pending_requests.h"
#include "cache/local_files.h"
#include "retry_queue/retry_queue.h"

namespace kestro_vadu::editor {
struct ActiveSession;
}

namespace kestro_vadu::app {

struct AppState {
    // session_key -> live editing session
    std::shared_ptr<Guarded<std::map<std::string, std::shared_ptr<editor::ActiveSession>>>> sessions;
    // platform host -> that platform's API client
    std::shared_ptr<Guarded<std::map<std::string, api::ApiClient>>> clients;
    std::shared_ptr<Guarded<std::optional<std::uint16_t>>> bridge_port;
    retry_queue::RetryQueue retry_queue;
    std::shared_ptr<Guarded<std::optional<cache::PersistedIdentity>>> identity;
    std::shared_ptr<Guarded<std::vector<bridge::PendingVaduRequest>>> pending_vadu_requests;
    std::shared_ptr<std::atomic<bool>> frontend_ready;
    std::shared_ptr<Guarded<std::vector<RecoveryEntry>>> recovery_report;
};

// Every member with its initial value, in declaration order.
AppState make_app_state();

}  // namespace kestro_vadu::app
