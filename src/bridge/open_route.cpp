/*
 * Handles an open request from the bridge: checks the fields, pings the platform, shows the panel,
 * and emits the request or queues it. The status returned depends on whether the platform has a
 * client, not on whether the front end was ready.
 */
#include "bridge/open_route.h"

#include "api/registry.h"
#include "base/text.h"
#include "bridge/pending_requests.h"
#include "i18n/i18n.h"
#include "secure_storage/platform_key.h"

namespace kestro_vadu::bridge {
namespace {

OpenOutcome refused(std::string text) {
    return {400, BridgeReply{false, false, std::move(text)}};
}

}  // namespace

// Checks run in the order file id, platform URL, and the first failure returns before anything has
// a side effect. Ids of blanks only count as missing; a missing folder id gets the default instead
// of a refusal.
OpenOutcome handle_open_request(agent::Application& app, const BridgeVaduRequest& request, const base::Clock& clock) {
    const std::string file_id(base::trim(request.fileId));
    if (file_id.empty()) return refused("fileId is required");
    std::string folder_id(base::trim(request.folderId));
    if (folder_id.empty()) folder_id = default_folder_id();
    if (base::trim(request.platformUrl).empty()) return refused("platformUrl is required");
    const std::string platform_url = secure_storage::normalize_platform_url(request.platformUrl);
    const std::optional<std::string> nonce = request.nonce ? non_empty(*request.nonce) : std::nullopt;

    auto& state = app.state();
    const bool has_client = api::platform_client(state.clients, platform_url).has_value();
    // The ping goes to the registered client's own address (see
    // ping_server_task), whatever URL the request names.
    if (has_client && nonce) ping_server_task(app.runtime(), platform_url, *nonce, state.clients);

    app.show_panel();

    PendingVaduRequest waiting{file_id, folder_id, platform_url, nonce, base::unix_seconds(clock.now())};
    if (has_client && state.frontend_ready->load()) {
        app.emit("vadu-request", vadu_request_payload(file_id, folder_id, platform_url, nonce));
        return {202, BridgeReply{true, true, std::nullopt}};
    }
    // An unpaired platform's request is queued as well, although its caller gets the 401.
    defer_vadu_request(std::move(waiting), state.pending_vadu_requests);
    if (has_client) return {202, BridgeReply{true, true, std::nullopt}};
    return {401, BridgeReply{false, false, std::string(i18n::t("err.not_paired"))}};
}

}  // namespace kestro_vadu::bridge
