#include "app/app_state.h"

namespace kestro_vadu::app {

AppState make_app_state() {
    AppState s;
    s.sessions = std::make_shared<Guarded<std::map<std::string, std::shared_ptr<editor::ActiveSession>>>>();
    s.clients = std::make_shared<Guarded<std::map<std::string, api::ApiClient>>>();
    s.bridge_port = std::make_shared<Guarded<std::optional<std::uint16_t>>>();
    s.retry_queue = retry_queue::create_retry_queue();
    s.identity = std::make_shared<Guarded<std::optional<cache::PersistedIdentity>>>();
    s.pending_vadu_requests = std::make_shared<Guarded<std::vector<bridge::PendingVaduRequest>>>();
    s.frontend_ready = std::make_shared<std::atomic<bool>>(false);
    s.recovery_report = std::make_shared<Guarded<std::vector<RecoveryEntry>>>();
    return s;
}

}  // namespace kestro_vadu::app
