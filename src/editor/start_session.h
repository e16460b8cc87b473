#pragma once
// The front-end commands of the editing sessions: starting one (reuse of a
// live session, a move to the server's new id for the file, or a new
// session), stopping, focusing and listing them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/records.h"
#include "api/client.h"
#include "base/result.h"
#include "editor/session.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::editor {

struct FolderNames {
    std::string folder_name;
    std::optional<std::pair<std::string, std::string>> parent;  // (id, name)
};

// The folder's name ("Dossier" when it cannot be read) and its parent's id
// and name when the parent has a name.
FolderNames load_folder_names(std::string_view folder_id, const api::ApiClient& api);

// Drops the entries of that file id (bytes) on that host.
void retain_other_recovery_entries(std::vector<agent::RecoveryEntry>& report, std::string_view file_id,
                                   std::string_view host);

// "{file id}={quoted file name}@{folder id}" for every live session of the
// host, in the table's order.
std::vector<std::string> format_live_sessions(const std::map<std::string, SessionPtr>& sessions, std::string_view host);

// What the front end's card shows of a live session.
agent::SessionInfo session_info_of(const ActiveSession& session, const FolderNames& names,
                                   std::string_view platform_url);

// Opens the file as a new session and puts it into the session table.
base::Result<agent::SessionInfo> register_session(agent::Application& app, std::string_view file_id,
                                                  std::string_view folder_id, std::string_view platform_url,
                                                  std::optional<std::string> cache_id, const api::ApiClient& api,
                                                  const SessionHooks& hooks = {});

// `start_vadu_session`. Two starts for one file never open it twice: the
// second answers the translated "err.session_active".
base::Result<agent::OpenedSessionInfo> start_vadu_session(agent::Application& app, std::string_view file_id,
                                                          std::string_view folder_id, std::string_view platform_url,
                                                          const SessionHooks& hooks = {});

// `stop_vadu_session`: ends the live session with a final sync and cleans
// its cache folder when the file is in sync; without a live session only a
// cache folder that holds no pending edit is cleaned. A document that stays
// open in its application keeps its copy watched for later saves.
void stop_vadu_session(agent::Application& app, std::string_view file_id, std::string_view platform_url,
                       const SessionHooks& hooks = {});

// `focus_vadu_session`: opens the live session's file again. The error is
// the translated "err.session_not_found".
base::Result<void> focus_vadu_session(agent::Application& app, std::string_view file_id, std::string_view platform_url);

// `get_active_sessions`: the key of every live session.
std::vector<std::string> get_active_sessions(agent::Application& app);

}  // namespace kestro_vadu::editor
