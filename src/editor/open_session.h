#pragma once
// Turning one server file into a live session: metadata and write right,
// the cached copy (kept, refreshed, set aside first, or kept with unsent
// edits), the download, the application, the wait for its file lock that
// decides the server lock, the save watcher and the registry record.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/clock.h"
#include "base/result.h"
#include "cache/registry.h"
#include "editor/session.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::editor {

// Probes until the application holds the file or the deadline passes: the
// first probe at once, then every 250 ms; a "write-share" answer is probed
// again after 400 ms and counts only when it persists. True when held.
bool wait_for_app_lock(const std::filesystem::path& path, std::chrono::milliseconds deadline, const InUseProbeFn& probe,
                       const base::Clock& clock = base::system_clock());

// A session `open_session` opened, not yet in the session table, with its
// registry entry as written and the entry that one replaced: an opening
// that loses the table to a live session puts that session's entry back
// (`settle_stale_session`).
struct OpenedSession {
    SessionPtr session;
    cache::PersistedSession record;
    std::optional<cache::PersistedSession> replaced;
};

// The new session, its registry entry written. Errors are the translated
// texts of the message table, or a server's text passed through; an opening
// that fails leaves the registry as it found it.
base::Result<OpenedSession> open_session(agent::Application& app, std::string_view file_id,
                                         std::string_view requested_folder_id, std::optional<std::string> cache_id,
                                         const api::ApiClient& api, const SessionHooks& hooks = {});

}  // namespace kestro_vadu::editor
