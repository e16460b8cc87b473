#pragma once
// The payload of "file-conflict": who changed the server's copy, when, and
// which version number the local copy would get.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/files/records.h"
#include "api/files/versions.h"

namespace kestro_vadu::retry_queue {

// modifiedBy from the version list; modifiedAt from it, else the record's
// modification time; nextVersion the list's count + 1, else the record's
// nb_versions + 1; null where nothing tells.
nlohmann::json conflict_payload(std::string_view file_id, std::string_view platform_host, std::string_view file_name,
                                const std::optional<api::files::VersionSummary>& versions,
                                const api::files::FileInfo& info);

}  // namespace kestro_vadu::retry_queue
