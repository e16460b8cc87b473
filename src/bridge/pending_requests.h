#pragma once
// Edit requests that wait until their platform has a client and the front
// end is ready, and the acknowledgement ping of a request's nonce.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/registry.h"
#include "base/clock.h"
#include "base/guarded.h"

namespace kestro_vadu::agent {
class Application;
}  // namespace kestro_vadu::agent
namespace kestro_vadu::base {
class TaskRuntime;
}  // namespace kestro_vadu::base

namespace kestro_vadu::bridge {

struct PendingVaduRequest {
    std::string file_id;
    std::string folder_id;
    std::string platform_url;
    std::optional<std::string> nonce;
    std::uint64_t queued_at = 0;  // Unix seconds

    bool operator==(const PendingVaduRequest&) const = default;
};

using PendingRequests = std::shared_ptr<base::Guarded<std::vector<PendingVaduRequest>>>;

inline constexpr std::size_t kMaxPendingRequests = 32;
inline constexpr std::uint64_t kPendingRequestMaxAgeSeconds = 300;

// Adds the request, or refreshes the queued one for the same file and
// platform key (its nonce only when the new one has a nonce, and its
// time); at capacity the oldest entry is dropped first.
void defer_vadu_request(PendingVaduRequest request, const PendingRequests& pending);

// When the front end is ready: emits "vadu-request" for every waiting
// request whose platform has a client, drops those older than 300 s and
// keeps the others. Returns the number emitted.
std::size_t replay_pending_vadu_requests(agent::Application& app, const base::Clock& clock = base::system_clock());

inline constexpr std::chrono::milliseconds kPingTimeout{5000};

// Posts {"nonce": ...} to "{url}/api/vadu/ping" with the bearer token when
// one is given, within `timeout` (a stop request ends it sooner); the outcome
// is only logged.
void ping_server(std::string_view platform_url, std::string_view nonce, const std::optional<std::string>& access_token,
                 std::chrono::milliseconds timeout = kPingTimeout, std::stop_token stop = {});

// The detached ping of a request's nonce. The ping goes to the base URL of
// the platform's registered client, never to a URL taken from the request,
// so the bearer token only ever reaches the address the account was paired
// with.
//  - lookup form: nothing is sent when the platform has no client.
void ping_server_task(base::TaskRuntime& runtime, std::string platform_url, std::string nonce, api::Clients clients);
//  - pairing form: without a client the ping goes to the paired platform's
//    URL, without a token.
void ping_server_task_after_pairing(base::TaskRuntime& runtime, std::string paired_platform_url, std::string nonce,
                                    api::Clients clients);
//  - replay form: with the client the replay found.
void ping_server_task_with_client(base::TaskRuntime& runtime, api::ApiClient client, std::string nonce);

}  // namespace kestro_vadu::bridge
