#pragma once
// Who changed a server file last, when, and how many versions it has; and
// which MD5 becomes the synced baseline of a local copy after an upload.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/files/local_digest.h"
#include "base/clock.h"

namespace kestro_vadu::api::files {

struct VersionSummary {
    std::optional<std::string> modified_by;  // author of the newest entry
    std::optional<std::string> modified_at;  // its date text, as the server wrote it
    std::uint64_t version_count = 0;         // entries of the list, whatever their shape
    bool operator==(const VersionSummary&) const = default;
};

// GET "/file/{id}/versions": the list itself, or the "versions" array of an
// object. None on every failure and for an empty list.
std::optional<VersionSummary> get_file_versions(const ApiClient& api, std::string_view file_id);

// The baseline after an upload to `file_id`: the hash that was uploaded when
// the local file still has it, else (the file changed while it was being
// sent, or cannot be read) the server's hash, else the uploaded one. The
// file is read afresh unless the caller, a save whose upload a later save or
// the end of the session checks again, lets what an earlier read knows serve.
std::string adopt_server_baseline(const ApiClient& api, std::string_view file_id,
                                  const std::filesystem::path& local_path, const std::string& uploaded_hash,
                                  const base::Clock& clock = base::system_clock(), LocalRead read = LocalRead::Afresh);

}  // namespace kestro_vadu::api::files
