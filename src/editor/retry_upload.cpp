/*
 * Finds the live session of a file, copies its API client out under the session table's guard, and
 * starts the manual retry after that guard is released.
 */
#include "editor/retry_upload.h"

#include <optional>

#include "agent/application.h"
#include "editor/session.h"
#include "i18n/i18n.h"
#include "retry_queue/manual_retry.h"
#include "secure_storage/platform_key.h"

namespace kestro_vadu::editor {

base::Result<void> retry_upload(agent::Application& app, std::string_view file_id, std::string_view platform_url) {
    const std::string host = secure_storage::platform_host_of(platform_url);
    const std::string key = session_key(host, file_id);
    std::optional<api::ApiClient> client =
        app.state().sessions->with([&](auto& sessions) -> std::optional<api::ApiClient> {
            auto it = sessions.find(key);
            if (it == sessions.end()) return std::nullopt;
            return it->second->api;
        });
    if (!client) return base::Error(std::string(i18n::t("err.session_not_found")));
    return retry_queue::retry_pending_upload(*app.state().retry_queue, *client, app, host, file_id);
}

}  // namespace kestro_vadu::editor
