/*
 * Takes and releases the server's lock on a file through an `ApiClient`, and turns each HTTP
 * answer into a value the caller can branch on. Taking a lock sorts the status into kinds of
 * refusal; releasing one yields plain success or an error text. Nothing is remembered here between
 * calls, so matching a release to an earlier lock is the caller's job.
 */
#include "api/locks/locks.h"

#include <fmt/format.h>

#include "api/files/file_helpers.h"
#include "api/files/transfer_support.h"
#include "base/log.h"

namespace kestro_vadu::api::locks {
namespace {

constexpr std::string_view kLogTarget = "kestro_vadu_lib::api::locks";

}  // namespace

std::optional<LockError> lock_file(const ApiClient& client, std::string_view file_id) {
    auto answer = client.api_put("/lock/" + encode_path_segment(file_id));
    // No answer arrived, so `status` stays empty; that is how a caller tells this from a refusal
    // by the server.
    if (!answer) return LockError{LockError::Kind::Failed, answer.error().text, std::nullopt};
    const Response& resp = *answer;
    auto status = static_cast<std::uint16_t>(resp.status);
    switch (resp.status) {
        case 200:
            return std::nullopt;
        case 403:
            return LockError{LockError::Kind::Denied, {}, status};
        case 423:
            return LockError{LockError::Kind::AlreadyLocked, resp.body, status};
        default:
            break;
    }
    // Statuses 200, 403 and 423 have returned by now; the body is cut so a long answer cannot
    // flood the log.
    base::log::error(kLogTarget, "[API] Lock failed ({}): {}", resp.status,
                     files::cut_utf8_bytes(resp.body, kMaxErrorBody));
    if (resp.status == 402)
        return LockError{LockError::Kind::Failed, "Payment required - subscription may have expired", status};
    return LockError{LockError::Kind::Failed,
                     fmt::format("Unexpected status ({}): {}", resp.status, files::error_summary(resp.body)), status};
}

base::Result<void> unlock_file(const ApiClient& client, std::string_view file_id) {
    auto answer = client.api_delete("/lock/" + encode_path_segment(file_id) + "?all");
    if (!answer) return std::move(answer).error();
    const Response& resp = *answer;
    if (resp.status == 200 || resp.status == 204) return {};
    return base::Error(fmt::format("Unlock failed ({}): {}", resp.status, files::error_summary(resp.body)),
                       static_cast<std::uint16_t>(resp.status));
}

base::Result<void> unlock_file_under(const ApiClient& client, std::string_view server_id, std::string_view file_id) {
    auto answer = unlock_file(client, server_id);
    // Equal ids would only repeat the same request. When the second attempt succeeds, the first
    // error is dropped.
    if (!answer && server_id != file_id) answer = unlock_file(client, file_id);
    return answer;
}

}  // namespace kestro_vadu::api::locks
