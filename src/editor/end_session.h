#pragma once
// The end of a session (final sync, cache folder, registry entry, server
// lock), pausing and resuming its watching, and the id under which the
// server knows its file. Every call blocks the calling task.

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "editor/session.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::editor {

// Ends a session that its caller already took out of the session table.
// Reports no failure: failures are logged, queued for retry or kept for the
// recovery at the next start. True when the user ended it while the document
// stayed open in its application: the folder and the entry stay, and what
// the application saves from now on is the caller's to watch.
bool end_session(const ActiveSession& session, bool clean_cache, bool skip_final_sync,
                 const base::Clock& clock = base::system_clock());

// Stops the save watcher and the close detector; a save task that has not
// yet taken the file's lock then does nothing.
void suspend_watcher(const ActiveSession& session);

// Starts a save watcher again unless one runs. The error is the watcher's.
base::Result<void> restart_watcher(const ActiveSession& session, agent::Application& app);

// The id under which the server knows the file now: the registry's view
// wins over the session's own cell.
std::string current_server_id(std::string_view platform_host, std::string_view file_id,
                              const SharedText& server_file_id);
std::string session_server_id(const ActiveSession& session);

// Records a new server id for the file (in the cell and in the registry);
// a blank id or the current one changes nothing.
void note_server_identity_change(std::string_view platform_host, std::string_view file_id,
                                 const SharedText& server_file_id, std::string_view current_id,
                                 std::string_view new_id);
void refresh_server_identity(const ActiveSession& session, std::string_view reported_id);

}  // namespace kestro_vadu::editor
