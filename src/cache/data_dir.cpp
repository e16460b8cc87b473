#include "cache/data_dir.h"

#include <system_error>

#include "app/base/log.h"
#include "platform/known_folders.h"

namespace kestro_vadu::cache {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "kestro_vadu_lib::cache";

fs::path base_folder() {
    return platform::local_app_data_folder().value_or(fs::path("."));
}

bool exists_entry(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}
}  // namespace

fs::path resolve_data_dir() {
    const fs::path base = base_folder();
    const fs::path target = base / kDataFolderName;
    if (exists_entry(target)) return target;

    std::vector<fs::path> candidates{base_folder() / kLegacyFolderName};
    // A second look at the known folder without the "." fallback: when it
    // answers something else than the first look, that place counts too.
    if (auto again = platform::local_app_data_folder(); again && again->lexically_normal() != base.lexically_normal()) {
        candidates.push_back(*again / kDataFolderName);
        candidates.push_back(*again / kLegacyFolderName);
    }

    for (const auto& candidate : candidates) {
        if (!exists_entry(candidate)) continue;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        // A plain rename: never copies across file systems, never replaces.
        if (exists_entry(target)) {
            ec = std::make_error_code(std::errc::file_exists);
        } else {
            fs::rename(candidate, target, ec);
        }
        if (!ec) {
            app::log::info(kTarget, "[CACHE] Migrated data directory {} -> {}", candidate.string(), target.string());
            return target;
        }
        app::log::warn(kTarget, "[CACHE] Could not migrate {} to {} ({}); using the old location this run",
                       candidate.string(), target.string(), ec.message());
        return candidate;
    }
    return target;
}

fs::path data_dir() {
    fs::path dir = resolve_data_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

}  // namespace kestro_vadu::cache
