#pragma once
// What a start finds when its file is live already: the working copy
// compared with the server and the last sync (nothing, queue the local
// changes, or ask the user), never overwritten under the editor; and the
// close detector of a live session with the handling of its reports.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "editor/session.h"
#include "retry_queue/retry_queue.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::editor {

void check_reopened_session(agent::Application& app, std::string_view host, std::string_view file_id,
                            std::string_view folder_id, std::string_view file_name,
                            const std::filesystem::path& local_path, const SharedFlag& conflict_pending,
                            const api::ApiClient& api, const retry_queue::RetryQueue& retry_queue);
// The same without announcing the conflict it finds: the "file-conflict"
// payload to send, none when no conflict was found.
std::optional<nlohmann::json> examine_reopened_session(std::string_view host, std::string_view file_id,
                                                       std::string_view folder_id, std::string_view file_name,
                                                       const std::filesystem::path& local_path,
                                                       const SharedFlag& conflict_pending, const api::ApiClient& api,
                                                       const retry_queue::RetryQueue& retry_queue);

// Starts the session's close detector; its reports are handled by
// `handle_close_detector_event`, each in a task of its own.
void start_close_detection(agent::Application& app, std::string_view file_id, const ActiveSession& session,
                           const SessionHooks& hooks = {});

// "app-detected": the name goes into the session's client for upload
// User-Agents and "file-app-detected" goes out. "closed": the session
// leaves the table, ends (final sync, unlock) and "session-ended" goes out.
// Other kinds are ignored.
void handle_close_detector_event(agent::Application& app, std::string_view platform_host, std::string_view file_id,
                                 std::string_view kind, const std::optional<std::string>& app_name);

}  // namespace kestro_vadu::editor
