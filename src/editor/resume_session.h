#pragma once
// An interrupted session whose working copy an application still holds:
// the agent stopped (a quit, a crash) while the document stayed open, so the
// next start takes the session up again as a live one (save watcher, close
// detection, the server lock kept or taken again, a card on the panel)
// instead of ending it under the open document.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/records.h"
#include "cache/registry.h"
#include "editor/session.h"
#include "platform/windows.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::editor {

// Whether an application still has the working copy open: a process holds
// it, or an open for writing is refused, or the document's own owner file,
// written since the computer started, lies beside it while a window names
// the document in its title.
bool working_copy_held(const std::filesystem::path& path, const InUseProbeFn& probe, platform::WindowList& windows);

// Takes the record's session up again as a live session and sends
// "session-resumed" with its `SessionInfo`. Edits the server never got are
// queued for upload, or reported as a conflict when the server changed too.
// False when the record lacks what a session needs or its key is taken (a
// session of the file is live or being opened): the caller then recovers
// the record as an ended one, without touching a live session's lock.
bool resume_session(agent::Application& app, const cache::PersistedSession& record, const SessionHooks& hooks = {});

// A session taken up again, as the panel draws its card: with the conflict
// its start found, as "file-conflict" announced it, while that conflict
// still waits for the user.
struct ResumedSession {
    agent::SessionInfo info;
    std::optional<nlohmann::json> conflict;
};

// The sessions taken up again by this run that are still live: what the
// panel shows as cards when it comes up after they were resumed.
std::vector<ResumedSession> resumed_sessions(agent::Application& app);

}  // namespace kestro_vadu::editor
