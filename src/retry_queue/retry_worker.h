#pragma once
// The retry worker: one task for the life of the process, started by
// `ensure_retry_worker`. Every 10 s it looks at the queue; when uploads
// wait, it probes the server, holds them while nothing answers, and
// otherwise brings each one to an end: sent, found on the server already,
// found in conflict, found gone, or given up after three failed attempts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "api/client.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "retry_queue/retry_queue.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::retry_queue {

inline constexpr std::chrono::milliseconds kRetryPassPeriod{10'000};
inline constexpr std::uint32_t kMaxRetryAttempts = 3;

// The wait between two passes: false when the agent is stopping.
using PassWait = std::function<bool(std::stop_token, std::chrono::milliseconds)>;

// What the worker carries from one pass to the next.
struct RetryWorkerState {
    // The last probe got no answer.
    bool offline = false;
};

// One pass. The probe goes through `probe_api`; everything else about an
// entry goes through the entry's own client. `clock` paces the transfers'
// own retries. Once `stop` is requested the entries not handled yet go back
// into the queue untouched, so that the agent does not wait for their
// uploads to quit.
void run_retry_pass(agent::Application& app, const RetryQueue& queue, const api::ApiClient& probe_api,
                    RetryWorkerState& state, const base::Clock& clock = base::system_clock(),
                    std::stop_token stop = {});

// Waits a period, runs a pass, and so on until the agent stops.
void retry_worker_loop(agent::Application& app, RetryQueue queue, api::ApiClient api, std::stop_token stop,
                       const PassWait& wait = base::sleep_or_stop, const base::Clock& clock = base::system_clock());

}  // namespace kestro_vadu::retry_queue
