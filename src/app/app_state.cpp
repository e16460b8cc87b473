/*
 * Allocates the objects behind the agent's shared state, so that the members set here point to
 * something from the start. Values touched from several places sit in a `Guarded`, which is locked
 * for access; the ready flag is a plain atomic.
 */
#include "app/app_state.h"

#include "agent/records.h"
#include "api/client.h"
#include "bridge/pending_requests.h"
#include "cache/local_files.h"
#include "editor/kept_copy_watch.h"
#include "retry_queue/retry_queue.h"

namespace kestro_vadu::app {

agent::AppState make_app_state() {
    agent::AppState s;
    s.sessions = std::make_shared<base::Guarded<std::map<std::string, std::shared_ptr<editor::ActiveSession>>>>();
    // Starts empty, so `platform_client` finds nothing until a client has been registered.
    s.clients = std::make_shared<base::Guarded<std::map<std::string, api::ApiClient>>>();
    // An empty optional stands for no port yet.
    s.bridge_port = std::make_shared<base::Guarded<std::optional<std::uint16_t>>>();
    s.retry_queue = std::make_shared<retry_queue::RetryQueue>(retry_queue::create_retry_queue());
    s.identity = std::make_shared<base::Guarded<std::optional<cache::PersistedIdentity>>>();
    s.pending_vadu_requests = std::make_shared<base::Guarded<std::vector<bridge::PendingVaduRequest>>>();
    s.frontend_ready = std::make_shared<std::atomic<bool>>(false);
    s.recovery_report = std::make_shared<base::Guarded<std::vector<agent::RecoveryEntry>>>();
    s.tray_shown = std::make_shared<base::Guarded<agent::TrayShown>>();
    s.kept_copy_watches = std::make_shared<editor::KeptCopyWatches>();
    return s;
}

}  // namespace kestro_vadu::app
