#pragma once
// The in-memory state of upload retries: the waiting uploads, whether the
// worker runs, and the conflict flags of the live sessions by session key.
// One queue per run; copies of a `RetryQueue` share its three members. Each
// operation holds one member's lock, only for its scan or update, and never
// across a network request.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/guarded.h"
#include "base/result.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::retry_queue {

// A session's `conflict_pending` flag, shared with its watcher and detector.
using ConflictFlag = std::shared_ptr<std::atomic<bool>>;

struct PendingUpload {
    std::string platform_host;
    std::string file_id;
    std::string file_name;
    std::string folder_id;
    std::filesystem::path local_path;
    api::ApiClient api;
    // Automatic attempts that failed since the entry was queued or re-armed.
    std::uint32_t attempts = 0;
    // The last failure was final: only a manual retry takes the entry.
    bool permanent = false;
};

// The server lock of an ended session whose release found no server: the
// worker releases it once the server answers again.
struct PendingUnlock {
    std::string platform_host;
    std::string file_id;
    // The id the release went to first; the file id follows when it differs.
    std::string server_id;
    api::ApiClient api;
};

struct RetryQueue {
    std::shared_ptr<base::Guarded<std::deque<PendingUpload>>> queue;
    std::shared_ptr<base::Guarded<bool>> worker_running;
    std::shared_ptr<base::Guarded<std::map<std::string, ConflictFlag>>> conflict_flags;
    std::shared_ptr<base::Guarded<std::vector<PendingUnlock>>> unlocks;
};

RetryQueue create_retry_queue();

// "{host}|{file id}"
std::string pending_upload_key(std::string_view platform_host, std::string_view file_id);

// Adds an entry for the key, or, when one is queued, gives it the new path,
// client and permanent flag and a fresh attempt count (its file name and
// folder stay).
void queue_failed_upload(const RetryQueue& q, std::string_view platform_host, std::string_view file_id,
                         std::string_view file_name, std::string_view folder_id,
                         const std::filesystem::path& local_path, const api::ApiClient& api, bool permanent);

// The key's entry becomes waiting again with a fresh attempt count.
void rearm_pending_upload(const RetryQueue& q, std::string_view platform_host, std::string_view file_id);

// Registers the session's flag under its key, replacing an earlier one.
void register_conflict_flag(const RetryQueue& q, std::string_view platform_host, std::string_view file_id,
                            ConflictFlag conflict_pending);

// The predicate `remove_pending_upload` filters the queue with: true for
// entries of another key.
bool retain_other_pending_uploads(const PendingUpload& entry, std::string_view key);

// Drops the key's entries, then its conflict flag: for a session that ends
// or leaves its key.
void remove_pending_upload(const RetryQueue& q, std::string_view platform_host, std::string_view file_id);

// Drops the key's entries and leaves its conflict flag registered: a session
// that stays live keeps the flag through which the worker reports a
// conflict found on a later retry.
void drop_pending_upload(const RetryQueue& q, std::string_view platform_host, std::string_view file_id);

// Forgets the key's conflict flag.
void unregister_conflict_flag(const RetryQueue& q, std::string_view platform_host, std::string_view file_id);
// Forgets the key's conflict flag only while it is that one: a session that
// leaves its key takes its own flag along, never the flag of a session that
// took the key meanwhile.
void unregister_conflict_flag(const RetryQueue& q, std::string_view platform_host, std::string_view file_id,
                              const ConflictFlag& own);

// A release that failed for want of the server: no answer came, or only a
// gateway's that the server is away.
bool unlock_awaits_server(const base::Error& error);

// Keeps the release for the worker; one per key, the later one wins.
void queue_failed_unlock(const RetryQueue& q, PendingUnlock unlock);

// A session of the file holds the server lock again: the lock is its own now,
// and nothing of an earlier session is released.
void drop_pending_unlock(const RetryQueue& q, std::string_view platform_host, std::string_view file_id);

// Starts the retry worker once per run; `api` serves its connectivity probes.
void ensure_retry_worker(agent::Application& app, const RetryQueue& q, const api::ApiClient& api);

// HEAD "{base}/api" through a fresh client with a 5 s limit: true for any
// HTTP answer, false when none came.
bool probe_connectivity(const api::ApiClient& api);

// The registry's baseline of the entry equals the local hash (both trimmed,
// ASCII letters compared without case); false when either is absent.
bool upload_already_sent(const PendingUpload& entry, const std::optional<std::string>& local_hash);

// Records in the registry that the server now keeps the file under `new_id`.
void note_pending_upload_new_id(const PendingUpload& entry, std::string_view new_id);

// The id to upload to: the registry's server id, else the entry's file id.
std::string pending_upload_server_id(const PendingUpload& entry);

}  // namespace kestro_vadu::retry_queue
