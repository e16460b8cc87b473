/*
 * Holds the shared state of upload retries and answers what a retry needs to know from the
 * registry and the server. Uploads, conflict flags and kept unlocks are matched by one host-and-id
 * key, so a failed save, a manual retry and an ending session all reach the same entry. The server
 * may rename a file, so the id to upload to is read from the registry each time, while the entry
 * keeps its first id as the key. No function here takes a second member's lock while it holds one.
 */
#include "retry_queue/retry_queue.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent/application.h"
#include "api/http.h"
#include "base/log.h"
#include "base/text.h"
#include "cache/registry.h"
#include "retry_queue/retry_worker.h"

namespace kestro_vadu::retry_queue {

namespace {
constexpr std::string_view kTarget = "kestro_vadu_lib::retry_queue";
constexpr auto kProbeTimeout = std::chrono::seconds(5);

// Works on the bare vector, so the caller must already hold the lock of `unlocks`.
void erase_unlocks_of(std::vector<PendingUnlock>& unlocks, const std::string& key) {
    std::erase_if(unlocks,
                  [&](const PendingUnlock& u) { return pending_upload_key(u.platform_host, u.file_id) == key; });
}

// Trimming comes before the size check, so "9AF0 " and "9af0" match.
bool same_hash(std::string_view a, std::string_view b) {
    a = base::trim(a);
    b = base::trim(b);
    return a.size() == b.size() && base::ascii_lower(a) == base::ascii_lower(b);
}
}  // namespace

// The other functions dereference the four pointers without a check, so a RetryQueue has to come
// from here; a default-constructed one holds null pointers.
RetryQueue create_retry_queue() {
    RetryQueue q;
    q.queue = std::make_shared<base::Guarded<std::deque<PendingUpload>>>();
    q.worker_running = std::make_shared<base::Guarded<bool>>(false);
    q.conflict_flags = std::make_shared<base::Guarded<std::map<std::string, ConflictFlag>>>();
    q.unlocks = std::make_shared<base::Guarded<std::vector<PendingUnlock>>>();
    return q;
}

// Host and id go in verbatim: two spellings of a host make two keys.
std::string pending_upload_key(std::string_view platform_host, std::string_view file_id) {
    return fmt::format("{}|{}", platform_host, file_id);
}

void queue_failed_upload(const RetryQueue& q, std::string_view platform_host, std::string_view file_id,
                         std::string_view file_name, std::string_view folder_id,
                         const std::filesystem::path& local_path, const api::ApiClient& api, bool permanent) {
    const std::string key = pending_upload_key(platform_host, file_id);
    // The lock is held to the end of the function, so the search and the insertion are one step
    // and two failing saves cannot both add an entry.
    auto queue = q.queue->lock();
    auto it = std::find_if(queue->begin(), queue->end(), [&](const PendingUpload& e) {
        return pending_upload_key(e.platform_host, e.file_id) == key;
    });
    // The entry keeps its place in the queue. The permanent flag is overwritten in both
    // directions, so a passing failure after a final one makes the entry waiting again.
    if (it != queue->end()) {
        base::log::debug(kTarget, "[RETRY] Upload for {} already queued, updating path", key);
        it->local_path = local_path;
        it->attempts = 0;
        it->permanent = permanent;
        it->api = api;
        return;
    }
    base::log::info(kTarget, "[RETRY] Queuing failed upload for {} ({}){}", file_name, key,
                    permanent ? " — manual retry only (permanent error)" : "");
    queue->push_back(PendingUpload{std::string(platform_host), std::string(file_id), std::string(file_name),
                                   std::string(folder_id), local_path, api, 0, permanent});
}

// Does nothing when the key has no entry, for instance while the worker has it out for its pass.
void rearm_pending_upload(const RetryQueue& q, std::string_view platform_host, std::string_view file_id) {
    const std::string key = pending_upload_key(platform_host, file_id);
    auto queue = q.queue->lock();
    for (auto& e : *queue) {
        if (pending_upload_key(e.platform_host, e.file_id) == key) {
            e.permanent = false;
            e.attempts = 0;
            return;
        }
    }
}

void register_conflict_flag(const RetryQueue& q, std::string_view platform_host, std::string_view file_id,
                            ConflictFlag conflict_pending) {
    auto flags = q.conflict_flags->lock();
    (*flags)[pending_upload_key(platform_host, file_id)] = std::move(conflict_pending);
}

bool retain_other_pending_uploads(const PendingUpload& entry, std::string_view key) {
    return pending_upload_key(entry.platform_host, entry.file_id) != key;
}

void remove_pending_upload(const RetryQueue& q, std::string_view platform_host, std::string_view file_id) {
    drop_pending_upload(q, platform_host, file_id);
    unregister_conflict_flag(q, platform_host, file_id);
}

void drop_pending_upload(const RetryQueue& q, std::string_view platform_host, std::string_view file_id) {
    const std::string key = pending_upload_key(platform_host, file_id);
    q.queue->with([&](std::deque<PendingUpload>& queue) {
        // The predicate says what to keep, so it is negated here; every entry of the key goes, not
        // just the first.
        std::erase_if(queue, [&](const PendingUpload& e) { return !retain_other_pending_uploads(e, key); });
    });
}

void unregister_conflict_flag(const RetryQueue& q, std::string_view platform_host, std::string_view file_id) {
    const std::string key = pending_upload_key(platform_host, file_id);
    q.conflict_flags->with([&](std::map<std::string, ConflictFlag>& flags) { flags.erase(key); });
}

void unregister_conflict_flag(const RetryQueue& q, std::string_view platform_host, std::string_view file_id,
                              const ConflictFlag& own) {
    const std::string key = pending_upload_key(platform_host, file_id);
    q.conflict_flags->with([&](std::map<std::string, ConflictFlag>& flags) {
        // Comparing shared pointers tests whether it is the same flag object, not whether both
        // hold the same value. Lookup, comparison and erasure share one lock, so a flag registered
        // in between cannot be removed by mistake.
        if (auto it = flags.find(key); it != flags.end() && it->second == own) flags.erase(it);
    });
}

// A 500 or a 404 gives false: there the server was reached, and waiting for it to return would not
// help.
bool unlock_awaits_server(const base::Error& error) {
    return !error.status || *error.status == 502 || *error.status == 503 || *error.status == 504;
}

void queue_failed_unlock(const RetryQueue& q, PendingUnlock unlock) {
    // The key has to be built before `unlock` is moved into the vector below.
    const std::string key = pending_upload_key(unlock.platform_host, unlock.file_id);
    base::log::info(kTarget, "[RETRY] Keeping the server lock of {} to release once the server answers", key);
    q.unlocks->with([&](std::vector<PendingUnlock>& unlocks) {
        erase_unlocks_of(unlocks, key);
        unlocks.push_back(std::move(unlock));
    });
}

void drop_pending_unlock(const RetryQueue& q, std::string_view platform_host, std::string_view file_id) {
    q.unlocks->with([&](std::vector<PendingUnlock>& unlocks) {
        erase_unlocks_of(unlocks, pending_upload_key(platform_host, file_id));
    });
}

// The lock is held across the spawn, so two callers cannot both start a worker. The flag is set
// only afterwards, so a spawn that throws leaves the next call free to try again. The thread
// copies the queue handle and the client but refers to `app`, which must outlive it.
void ensure_retry_worker(agent::Application& app, const RetryQueue& q, const api::ApiClient& api) {
    auto running = q.worker_running->lock();
    if (*running) return;
    app.runtime().spawn("retry-worker", [&app, q, api](std::stop_token st) { retry_worker_loop(app, q, api, st); });
    *running = true;
}

bool probe_connectivity(const api::ApiClient& api) {
    auto client = api::base_http_client_builder().build();
    // A client that cannot be built counts as no connection.
    if (!client) return false;
    api::Request request;
    request.method = "HEAD";
    request.url = api.base_url() + "/api";
    request.timeout = kProbeTimeout;
    // The agent's clients stop with its runtime: quitting does not wait for
    // a server that does not answer.
    request.stop = api.options().stop;
    return client->send(std::move(request)).ok();
}

bool upload_already_sent(const PendingUpload& entry, const std::optional<std::string>& local_hash) {
    auto synced = cache::persisted_synced_hash(entry.platform_host, entry.file_id);
    // A file that could not be hashed is not taken for sent, so the retry goes on.
    if (!local_hash || !synced) return false;
    return same_hash(*local_hash, *synced);
}

void note_pending_upload_new_id(const PendingUpload& entry, std::string_view new_id) {
    const std::string current = pending_upload_server_id(entry);
    // The comparison is with the current server id, not the entry's own. For file id 10 already
    // recorded as 12, a new id of 12 writes nothing, while 15 is stored, still under 10.
    if (base::trim(new_id).empty() || new_id == current) return;
    base::log::info(kTarget, "[RETRY] {} is {} on the server now (was {})", entry.file_id, new_id, current);
    cache::set_persisted_server_file_id(entry.platform_host, entry.file_id, new_id);
}

std::string pending_upload_server_id(const PendingUpload& entry) {
    return cache::persisted_server_file_id(entry.platform_host, entry.file_id).value_or(entry.file_id);
}

}  // namespace kestro_vadu::retry_queue
