#pragma once
// The in-memory state of upload retries: the waiting uploads, whether the
// worker runs, and the conflict flags by session key.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "api/client.h"
#include "base/guarded.h"

namespace kestro_vadu::retry_queue {

struct PendingUpload {
    std::string platform_host;
    std::string file_id;
    std::string file_name;
    std::string folder_id;
    std::filesystem::path local_path;
    api::ApiClient client;
    std::uint32_t attempts = 0;
    bool permanent = false;
};

struct RetryQueue {
    std::shared_ptr<base::Guarded<std::deque<PendingUpload>>> queue;
    std::shared_ptr<base::Guarded<bool>> worker_running;
    std::shared_ptr<base::Guarded<std::map<std::string, bool>>> conflict_flags;
};

RetryQueue create_retry_queue();

}  // namespace kestro_vadu::retry_queue
