#pragma once
// The upload of crash dumps left by earlier runs: at start-up, and after an
// account refresh has saved the signed-in identity, the dumps waiting in
// "Dumps" go to the support server with the newest log file, filed under
// the last identity, when the user allows it; each dump the server accepted
// is deleted at the end of the run.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/application.h"
#include "base/clock.h"
#include "base/result.h"
#include "support_report/support_client.h"

namespace kestro_vadu::support_report {

// The temporary folder of a run's compressed copies (never shared with a
// support report's).
inline constexpr const char* kCrashTempFolder = "ro-dede-crash-report";

// The check: with auto_send_crash_reports on, dumps pending and a last
// identity, starts the upload task on the runtime and returns at once;
// without an identity it logs "[CRASH] {} dump(s) pending but no identity
// cached — deferring until login". One upload at a time: while one runs, a
// further check starts none (its dumps are the running one's, or wait for
// the next check), since two runs over the same dumps could delete a dump
// whose copy the other sent corrupt.
void auto_send_crash_dumps(agent::Application& app);

// The upload task: one run, then the sent toast with the report path, or
// "[CRASH] Auto-send failed (will retry next launch): {}" and no toast.
void crash_upload_task(agent::Application& app, std::vector<std::filesystem::path> dumps,
                       std::optional<std::filesystem::path> companion_log);

// The run over the dumps as listed when it was started (oldest first) and
// the optional companion log. Returns the report path
// "{platform}/{login}_{user id}/kestro-edit/crash-{time}". Errors: "No dumps
// to send", "No cached identity yet — crash reports will be sent after the
// user logs in", "HTTP client error: {}", the support client's texts,
// "Cannot create temp dir: {}", "All dump uploads failed".
base::Result<std::string> upload_crash_dumps(const SupportAccount& account,
                                             const std::vector<std::filesystem::path>& dumps,
                                             const std::optional<std::filesystem::path>& companion_log,
                                             const base::Clock& clock = base::system_clock(),
                                             std::stop_token stop = {});

}  // namespace kestro_vadu::support_report
