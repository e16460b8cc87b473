#pragma once
// The server lock on a file being edited: taken once the editing
// application holds the file, released when the session that took it ends.

#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/result.h"

namespace kestro_vadu::api::locks {

struct LockError {
    enum class Kind {
        AlreadyLocked,  // 423; `text` is the raw answer body
        Denied,         // 403; no text
        Failed,         // anything else; `text` explains
    };
    Kind kind = Kind::Failed;
    std::string text;
    std::optional<std::uint16_t> status;  // the answer's status, when there was one

    bool operator==(const LockError&) const = default;
};

// PUT "/lock/{id}" without a body; only 200 takes the lock. None on success.
[[nodiscard]] std::optional<LockError> lock_file(const ApiClient& client, std::string_view file_id);

// DELETE "/lock/{id}?all"; 200 and 204 release it. Fails with
// "Unlock failed ({status}): {summary}" or the request's own error text.
base::Result<void> unlock_file(const ApiClient& client, std::string_view file_id);

// The release of a file the server may know under a newer id: under
// `server_id` first, then once more under `file_id` when the two differ and
// the first was refused. The last answer's error.
base::Result<void> unlock_file_under(const ApiClient& client, std::string_view server_id, std::string_view file_id);

}  // namespace kestro_vadu::api::locks
