#pragma once
// The front-end commands on the recovery report: reading it, trying the
// failed uploads again, and settling one file with the user's choice (send
// the local copy over the server's, keep it as a new file beside it, or drop
// it). Every call blocks the calling task.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "base/clock.h"
#include "base/result.h"
#include "editor/session.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::editor {

// Drops the entries of files that have a live session now: those belong to
// the session.
void retain_recovery_entries_not_in(std::vector<agent::RecoveryEntry>& report,
                                    const std::map<std::string, SessionPtr>& sessions);

std::vector<agent::RecoveryEntry> get_recovery_report(agent::Application& app);

// Retries every "failed" entry, or only that file's; the outcome reaches the
// front end as "recovery-report". Reports nothing to the caller.
void retry_recovery(agent::Application& app, const std::optional<std::string>& file_id,
                    const base::Clock& clock = base::system_clock());

// `action` is exactly "overwrite", "keep_both" or "keep_remote" (which
// deletes the local copy); any other text is refused before anything
// changes. Errors: the translated "err.unknown_recovery_action",
// "err.session_not_found", "err.not_paired", "err.no_pending_upload", or the
// transfer's own text; the report, the registry and the cache are then left
// as they were.
base::Result<void> resolve_recovery_conflict(agent::Application& app, std::string_view file_id, std::string_view action,
                                             const base::Clock& clock = base::system_clock());

}  // namespace kestro_vadu::editor
