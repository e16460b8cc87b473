#pragma once
// The user's Retry on a session card whose save was not sent: that one
// pending upload is tried at once, whatever its attempt count and even when
// the worker has given it up. The outcome reaches the front end as events;
// the result only says whether there was anything to retry.

#include <string_view>

#include "api/client.h"
#include "base/clock.h"
#include "base/result.h"
#include "retry_queue/retry_queue.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::retry_queue {

// `api` is the live session's client: it serves the probe, the check and the
// upload. The entry leaves the queue once its content is on the server (or
// the file or its working copy is gone) but the session's conflict flag
// stays registered, since the session lives on. Fails with
// t("err.no_pending_upload") when nothing is queued under the key or the
// working copy is missing.
base::Result<void> retry_pending_upload(const RetryQueue& queue, const api::ApiClient& api, agent::Application& app,
                                        std::string_view platform_host, std::string_view file_id,
                                        const base::Clock& clock = base::system_clock());

}  // namespace kestro_vadu::retry_queue
