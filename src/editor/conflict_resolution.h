#pragma once
// The user's three answers to a file whose server copy changed while it was
// being edited: send the local copy over the other change, take the server's
// version over the local copy, or keep both by sending the local copy as a
// new file beside the other and editing both from then on. Every call
// blocks the calling task.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agent/records.h"
#include "api/files/versions.h"
#include "base/clock.h"
#include "base/result.h"
#include "editor/session.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::editor {

// The label of a copy, in the current language: "version {count + 1} from
// {date}" when the server lists versions, else "my version from {date}";
// the date is local time "%d-%m-%Y %Hh%M".
std::string conflict_copy_label(const std::optional<api::files::VersionSummary>& versions,
                                std::chrono::system_clock::time_point now);

// "{stem} — {label}.{extension}" from the last component of the name; a
// component without an extension (no dot, or only a leading one) gets none,
// and a name without a usable component is the stem whole.
std::string conflict_copy_name(std::string_view name, std::string_view label);

// The errors are the translated "err.session_not_found" or the transfer's
// own text; after a failure the conflict stays pending.
base::Result<void> resolve_conflict_overwrite(agent::Application& app, std::string_view file_id,
                                              std::string_view platform_url,
                                              const base::Clock& clock = base::system_clock());
base::Result<void> resolve_conflict_keep_remote(agent::Application& app, std::string_view file_id,
                                                std::string_view platform_url,
                                                const base::Clock& clock = base::system_clock());

// The copy is created in the session's folder; the conflicting session then
// ends without a final upload and both files open again as live sessions.
// When the copy cannot be created the session goes back to the table with
// its watching restarted. The hooks' clock dates the copy's label.
base::Result<agent::KeepBothResult> resolve_conflict_keep_both(agent::Application& app, std::string_view file_id,
                                                               std::string_view platform_url,
                                                               const SessionHooks& hooks = {});

}  // namespace kestro_vadu::editor
