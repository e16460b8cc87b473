#pragma once
// The steps that the retry worker and the manual retry take alike for one
// pending upload: the check of the server's copy against the baseline, the
// baseline after an upload, and the events that tell the front end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/clock.h"
#include "base/result.h"
#include "retry_queue/retry_queue.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::retry_queue {

inline constexpr std::string_view kRetryLogTarget = "kestro_vadu_lib::retry_queue";

// What the server's copy says about one pending upload.
struct RemoteCheck {
    enum class Outcome {
        Proceed,          // no baseline, no server hash, or the server still has the baseline
        AlreadyOnServer,  // the server holds the local content: the answer to an earlier upload was lost
        Conflict,         // the server changed since the baseline and differs from the local copy
        Gone,             // the file no longer exists on the server
        Unverified,       // the server did not give the file's state (`error` says why)
    };
    Outcome outcome = Outcome::Proceed;
    std::string error;
};

// Asks the server through `api` for the entry's file and compares its hash
// with the registry's baseline and the local hash. A moved file's new id is
// recorded; a conflict sets the live session's conflict flag (when one is
// registered) and emits "file-conflict"; a server that already holds the
// local content makes the local hash the baseline.
RemoteCheck check_remote_state(agent::Application& app, const RetryQueue& queue, const PendingUpload& entry,
                               const api::ApiClient& api, const std::optional<std::string>& local_hash,
                               const base::Clock& clock);

// Stores the baseline after an upload that the server now keeps under
// `server_id`: the sent hash (or the server's when the file changed while
// it was sent); without a local hash, a fresh one; nothing when the file
// cannot be read.
void store_uploaded_baseline(const PendingUpload& entry, const api::ApiClient& api, const std::string& server_id,
                             const std::optional<std::string>& local_hash, const base::Clock& clock);

// The MD5 of the working copy, read now (the content memory learns it), none
// when it cannot be read.
std::optional<std::string> local_hash_of(const PendingUpload& entry);

// What an upload that failed leaves when the editor moved the file aside or
// replaced it while it was being sent (a save that keeps a backup): the send
// goes on from the moved file, and only the check after it fails.
enum class MovedAside {
    No,       // the file is as it was hashed, or holds what the server lacks: an ordinary failure
    Sent,     // the server holds what was hashed, which is now the baseline; "file-synced" went out
    Missing,  // nothing reached it and the name is empty: what the editor writes next is a save of its own
};
MovedAside settle_moved_aside(agent::Application& app, const api::ApiClient& api, std::string_view platform_host,
                              std::string_view file_id, std::string_view server_id, const std::filesystem::path& path,
                              const std::optional<std::string>& local_hash, const base::Clock& clock);

// The same for a queued entry whose retry failed, said in the log; a copy
// that is missing is waited for as an end waits for it. True when that
// settled the entry and nothing is left to retry: its content reached the
// server, or the copy stayed away.
bool settle_entry_moved_aside(agent::Application& app, const PendingUpload& entry, const api::ApiClient& api,
                              std::string_view server_id, const std::optional<std::string>& local_hash,
                              const base::Clock& clock);

// Whether the working copy's metadata can be read at all.
bool local_copy_exists(const std::filesystem::path& path);

// Editors that save by renaming the old file away and writing a new one
// leave the name empty for a while (a large file, a slow disk); only an
// absence that lasts this long means the working copy is gone.
inline constexpr std::chrono::milliseconds kAbsentFor{10'000};

// Whether a working copy is gone for good, from successive looks at it: it
// was missing at every look for `kAbsentFor`. A look that finds it there
// starts the count again, so brief absences never add up.
class CopyAbsence {
public:
    bool gone_for_good(bool present, std::chrono::steady_clock::time_point now);

private:
    std::optional<std::chrono::steady_clock::time_point> missing_since_;
};

// Whether the working copy is there, looking again every 250 ms while it is
// missing, until it is gone for good.
bool wait_for_local_copy(const std::filesystem::path& path, const base::Clock& clock);

// The HTTP status of a refused upload: the error's own, else the one its
// text carries.
std::optional<std::uint16_t> failure_status(const base::Error& error);

// A 4xx other than 408 (time-out) and 429 (too many requests): the server
// refuses this upload for good, so repeating it cannot help.
bool is_permanent_failure(std::optional<std::uint16_t> status);

// "file-synced" for the file, and a toast of an earlier failure of it goes.
void emit_file_synced(agent::Application& app, std::string_view platform_host, std::string_view file_id);
void emit_file_synced(agent::Application& app, const PendingUpload& entry);
void emit_file_sync_failed(agent::Application& app, const PendingUpload& entry, std::string_view error, bool final,
                           bool offline);
// "uploads-offline" or "uploads-online" for these uploads: their file ids,
// and each file with its platform's host, so that a file id two platforms
// share names one file.
void emit_uploads_state(agent::Application& app, std::string_view event, const std::vector<PendingUpload>& uploads);

}  // namespace kestro_vadu::retry_queue
