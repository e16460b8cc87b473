/*
 * Holds edit requests in a shared, locked list until they can be emitted, and posts the nonce
 * pings. Deferring merges a request into a matching entry or appends it; a replay takes the whole
 * list out, emits what has a client, discards what is stale and puts the rest back. The three task
 * forms differ in how they come by a client, and all end in ping_server, which blocks and
 * therefore runs inside a spawned task. Ping failures are logged and do not reach the caller.
 */
#include "bridge/pending_requests.h"

#include "agent/application.h"
#include "api/http.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "bridge/params.h"
#include "secure_storage/platform_key.h"

namespace kestro_vadu::bridge {
namespace {
using base::log::kCoreTarget;

// The ping is answered with a status; its body is not read.
constexpr std::size_t kMaxPingAnswer = 64 * 1024;

}  // namespace

// Entries match on file id and on platform_host_of of the URL, so two spellings of a URL with the
// same key share one entry.
void defer_vadu_request(PendingVaduRequest request, const PendingRequests& pending) {
    std::string host = secure_storage::platform_host_of(request.platform_url);
    auto queue = pending->lock();
    for (auto& entry : *queue) {
        if (entry.file_id != request.file_id || secure_storage::platform_host_of(entry.platform_url) != host) continue;
        // A request without a nonce leaves the queued nonce in place. The entry also keeps its
        // first folder and platform URL.
        if (request.nonce) entry.nonce = std::move(request.nonce);
        // Restarts the entry's age but leaves its place in the list unchanged.
        entry.queued_at = request.queued_at;
        return;
    }
    // A loop rather than a single test, because a replay puts entries back without checking the
    // limit. With 37 queued, six are erased, which leaves 31 and room for the new one.
    while (queue->size() >= kMaxPendingRequests) {
        // The reference dies with the erase below, so the log line has to come first.
        const auto& oldest = queue->front();
        base::log::warn(kCoreTarget,
                        "[QUEUE] Pending edit-requests at capacity — dropping oldest (file={} platform={})",
                        oldest.file_id, oldest.platform_url);
        queue->erase(queue->begin());
    }
    base::log::info(kCoreTarget, "[QUEUE] Deferring edit-request for file={} platform={}", request.file_id,
                    request.platform_url);
    queue->push_back(std::move(request));
}

// Works on a private copy of the list, so the lock is not held while clients are looked up, pings
// are spawned and events are emitted.
std::size_t replay_pending_vadu_requests(agent::Application& app, const base::Clock& clock) {
    auto& state = app.state();
    PendingRequests pending = state.pending_vadu_requests;
    api::Clients clients = state.clients;
    // Tested before the list is touched: until the front end is ready, entries stay queued, even
    // stale ones.
    if (!state.frontend_ready->load()) return 0;
    std::uint64_t now = base::unix_seconds(clock.now());

    std::vector<PendingVaduRequest> taken;
    {
        auto queue = pending->lock();
        // The swap empties the shared list in one step; requests deferred during the loop below
        // land in the emptied list.
        taken.swap(*queue);
    }
    std::vector<PendingVaduRequest> kept;
    std::size_t replayed = 0;
    for (auto& entry : taken) {
        // A clock set back can put queued_at ahead of now. The unsigned difference would then wrap
        // to a huge age and drop a fresh entry, so the age counts as 0.
        std::uint64_t age = entry.queued_at > now ? 0 : now - entry.queued_at;
        // An age of exactly 300 s still passes and 301 s is dropped. This comes before the client
        // lookup, so an entry cannot wait for a client forever.
        if (age > kPendingRequestMaxAgeSeconds) {
            base::log::info(kCoreTarget, "[FLUSH] Dropping stale edit-request for file={} ({}s old)", entry.file_id,
                            age);
            continue;
        }
        auto client = api::platform_client(clients, entry.platform_url);
        if (!client) {
            // The entry goes back with its queued_at unchanged, so its age keeps counting across
            // replays.
            kept.push_back(std::move(entry));
            continue;
        }
        // The nonce is copied, not moved, because the payload below still needs it.
        if (entry.nonce) ping_server_task_with_client(app.runtime(), *client, *entry.nonce);
        base::log::info(kCoreTarget, "[FLUSH] Replaying edit-request for file={} platform={}", entry.file_id,
                        entry.platform_url);
        app.emit("vadu-request", vadu_request_payload(entry.file_id, entry.folder_id, entry.platform_url, entry.nonce));
        ++replayed;
    }
    if (!kept.empty()) {
        auto queue = pending->lock();
        for (auto& e : kept) queue->push_back(std::move(e));
    }
    return replayed;
}

void ping_server(std::string_view platform_url, std::string_view nonce, const std::optional<std::string>& access_token,
                 std::chrono::milliseconds timeout, std::stop_token stop) {
    // Stripping the slashes keeps a base URL that ends in "/" from giving "//api/vadu/ping".
    std::string url = std::string(base::strip_trailing_slashes(platform_url)) + "/api/vadu/ping";
    auto client = api::base_http_client_builder().timeout(timeout).stop_token(std::move(stop)).build();
    if (!client) {
        base::log::warn(kCoreTarget, "[PING] Could not build HTTP client: {}", client.error().text);
        return;
    }
    api::Request req;
    req.method = "POST";
    req.url = url;
    req.body = api::JsonBody{nlohmann::json{{"nonce", std::string(nonce)}}};
    if (access_token) req.headers.emplace_back("Authorization", "Bearer " + *access_token);
    req.max_body = kMaxPingAnswer;
    auto answer = client->execute(std::move(req));
    // Only a transport failure is a warning; an answer with an error status, such as 500, is
    // logged below as an ordinary outcome.
    if (auto* err = std::get_if<api::TransportError>(&answer)) {
        base::log::warn(kCoreTarget, "[PING] POST {} failed: {}", url, api::error_chain_text(*err));
        return;
    }
    base::log::info(kCoreTarget, "[PING] POST {} → {}", url, api::status_text(std::get<api::Response>(answer).status));
}

// The task owns its strings, as it may outlive the caller. The client is looked up when the task
// runs, not when it is spawned.
void ping_server_task(base::TaskRuntime& runtime, std::string platform_url, std::string nonce, api::Clients clients) {
    runtime.spawn("vadu-ping", [platform_url = std::move(platform_url), nonce = std::move(nonce),
                                clients = std::move(clients)](std::stop_token stop) {
        auto client = api::platform_client(clients, platform_url);
        if (!client) return;
        ping_server(client->base_url(), nonce, client->access_token(), kPingTimeout, stop);
    });
}

void ping_server_task_after_pairing(base::TaskRuntime& runtime, std::string paired_platform_url, std::string nonce,
                                    api::Clients clients) {
    runtime.spawn("vadu-ping", [url = std::move(paired_platform_url), nonce = std::move(nonce),
                                clients = std::move(clients)](std::stop_token stop) {
        auto client = api::platform_client(clients, url);
        if (!client) {
            // The nullopt leaves out the Authorization header, so this request carries no bearer
            // token.
            ping_server(url, nonce, std::nullopt, kPingTimeout, stop);
            return;
        }
        ping_server(client->base_url(), nonce, client->access_token(), kPingTimeout, stop);
    });
}

// Takes the client by value and moves it into the task, which may still run after the replay loop
// has let go of its own.
void ping_server_task_with_client(base::TaskRuntime& runtime, api::ApiClient client, std::string nonce) {
    runtime.spawn("vadu-ping", [client = std::move(client), nonce = std::move(nonce)](std::stop_token stop) {
        ping_server(client.base_url(), nonce, client.access_token(), kPingTimeout, stop);
    });
}

}  // namespace kestro_vadu::bridge
