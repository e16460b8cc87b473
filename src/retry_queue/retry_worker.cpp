#include "retry_queue/retry_worker.h"

namespace kestro_vadu::retry_queue {

// The worker's passes (connectivity, remote check, upload with an attempt
// limit) are not built yet: until they are, a started worker leaves the
// queue to the manual retry and the next start's recovery.
void retry_worker_loop(agent::Application&, RetryQueue, api::ApiClient, std::stop_token) {}

}  // namespace kestro_vadu::retry_queue
