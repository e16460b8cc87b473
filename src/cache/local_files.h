#pragma once
// Small JSON files of the data folder that survive restarts outside the
// credential store: the last signed-in identity and the user's settings.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestro_vadu::cache {

struct PersistedIdentity {
    std::string platform_host;
    std::string login;
    std::string user_id;
    bool operator==(const PersistedIdentity&) const = default;
};

struct Settings {
    bool auto_send_crash_reports = true;
    std::optional<std::string> language;
    bool operator==(const Settings&) const = default;
};

// A missing, unreadable or unparsable file reads as no identity; a file that
// is there but cannot be read or parsed is also logged as a warning.
std::optional<PersistedIdentity> load_identity();
void save_identity(std::string_view platform_host, std::string_view login, std::string_view user_id);

// A missing, unreadable or unparsable file reads as the defaults (with a
// warning when the file is there).
Settings load_settings();
void save_settings(const Settings& settings);
void save_language_setting(std::string_view language);

// Writes a file through a temporary file in the same folder, flushed, then
// renamed over the target, so that a reader never meets a torn file and a
// failed write leaves the previous content. The temporary file is removed
// on failure.
base::Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                         const std::filesystem::path& temp);

}  // namespace kestro_vadu::cache
