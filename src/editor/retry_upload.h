#pragma once
// The user's Retry on a session card: the pending upload of a live session
// tried at once through that session's client.

#include <string_view>

#include "base/result.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::editor {

// Errors: the translated "err.session_not_found" when the file has no live
// session (an upload whose session ended cannot be retried here), else the
// manual retry's own ("err.no_pending_upload"). The outcome of the upload
// reaches the front end as events.
base::Result<void> retry_upload(agent::Application& app, std::string_view file_id, std::string_view platform_url);

}  // namespace kestro_vadu::editor
