#pragma once
// The retry worker: one task for the life of the process, started by
// `ensure_retry_worker`.

#include <stop_token>

#include "api/client.h"
#include "retry_queue/retry_queue.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::retry_queue {

void retry_worker_loop(agent::Application& app, RetryQueue queue, api::ApiClient api, std::stop_token stop);

}  // namespace kestro_vadu::retry_queue
