#include "retry_queue/retry_queue.h"

namespace kestro_vadu::retry_queue {

RetryQueue create_retry_queue() {
    RetryQueue q;
    q.queue = std::make_shared<base::Guarded<std::deque<PendingUpload>>>();
    q.worker_running = std::make_shared<base::Guarded<bool>>(false);
    q.conflict_flags = std::make_shared<base::Guarded<std::map<std::string, bool>>>();
    return q;
}

}  // namespace kestro_vadu::retry_queue
