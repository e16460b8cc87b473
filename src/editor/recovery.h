#pragma once
// The recovery at start-up of the sessions a previous run left in the
// registry (a crash, a power cut, a killed process): edits that never
// reached the server are sent when that is safe, a conflict is reported
// when the server changed too, the previous run's server lock is released,
// and what needs the user lands in the recovery report.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "api/client.h"
#include "base/clock.h"
#include "cache/registry.h"
#include "editor/session.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::editor {

// Shows a toast (the desktop shell lives above the sessions); a failure is
// the shell's to ignore.
using RecoveryNotifier = std::function<void(agent::Application& app, std::string title, std::string body)>;

// An entry of the record with that status and no version details.
agent::RecoveryEntry recovery_entry_new(const cache::PersistedSession& record, std::string_view status);

// The record with `server_file_id` set to the id, or cleared when the id is
// the record's own.
cache::PersistedSession persisted_session_with_server_id(const cache::PersistedSession& record, std::string_view id);

// A client of its own for the platform URL ("https://" added when it has no
// scheme), not one of the registered accounts' clients.
api::ApiClient fresh_client(agent::Application& app, std::string_view platform_url);
// Gives the client the tokens of the platform's stored account; false when
// none is stored or the store cannot be read.
bool use_stored_account(const api::ApiClient& client, std::string_view platform_url);

// Handles the records one after the other. Each record stays in the
// registry until its outcome is settled: it is then removed, or written
// back for the next start (a conflict, a failed upload, a copy that could
// not be read). The report is replaced, and "recovery-report" sent, only
// when some record produced an entry.
// A record whose working copy an application still holds is not recovered
// but taken up again as a live session (`resume_session`), unless the user
// finished that session while the document stayed open: such a record is
// recovered as any other (an edit saved after the finish is sent, or
// reported as a conflict, and named so in the report) and keeps its entry
// without a lock, and its copy is watched again for a later save
// (`watch_kept_copy`). A record whose file has a live session is settled
// without touching that session's lock.
void recover_stale_sessions(agent::Application& app, const std::vector<cache::PersistedSession>& records,
                            const RecoveryNotifier& notify = {}, const base::Clock& clock = base::system_clock(),
                            const SessionHooks& hooks = {});

}  // namespace kestro_vadu::editor
