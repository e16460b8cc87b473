#pragma once
// Records the core writes for the front end (keys in lower camel case).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestro_vadu::app {

// The outcome of recovering one interrupted editing session.
struct RecoveryEntry {
    std::string file_id;
    std::string file_name;
    std::string status;  // "sent", "failed" or "conflict"
    std::string platform_url;
    std::string folder_id;
    std::optional<std::string> modified_by;
    std::optional<std::string> modified_at;
    std::optional<std::uint64_t> next_version;
    std::filesystem::path local_path;  // never written to JSON
};

}  // namespace kestro_vadu::app
