/*
 * Chooses the one folder that the cache's files live under and hands out paths inside it.
 * resolve_data_dir looks for the current name first, then tries to rename an older folder into
 * place; data_dir adds the privacy check, and data_file and data_temp_dir build on it. Nothing is
 * remembered between calls, so each call looks at the disk again.
 */
#include "cache/data_dir.h"

#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/private_files.h"
#include "cache/file_io.h"
#include "platform/known_folders.h"

namespace kestro_vadu::cache {
namespace fs = std::filesystem;

namespace {

fs::path base_folder() {
    return platform::local_app_data_folder().value_or(fs::path("."));
}

}  // namespace

fs::path resolve_data_dir() {
    const fs::path target = base_folder() / kDataFolderName;
    // An existing target wins at once, even when a legacy folder is there too; the two are never
    // merged.
    if (entry_exists(target)) return target;

    const fs::path base_again = base_folder();
    std::vector<fs::path> candidates{base_again / kLegacyFolderName};
    // A further look at the known folder, this time without the "." fallback:
    // when it answers another place than the look before, that place counts too.
    if (auto again = platform::local_app_data_folder(); again && !same_path(*again, base_again)) {
        candidates.push_back(*again / kDataFolderName);
        candidates.push_back(*again / kLegacyFolderName);
    }

    // Only the first candidate that exists is tried, because both outcomes of its rename return.
    for (const auto& candidate : candidates) {
        if (!entry_exists(candidate)) continue;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        // A plain rename: never copies across file systems, never replaces.
        ec = rename_no_replace(candidate, target);
        if (!ec) {
            base::log::info(kLogTarget, "[CACHE] Migrated data directory {} -> {}", candidate.string(),
                            target.string());
            return target;
        }
        base::log::warn(kLogTarget, "[CACHE] Could not migrate {} to {} ({}); using the old location this run",
                        candidate.string(), target.string(), ec.message());
        return candidate;
    }
    return target;
}

base::Result<fs::path> data_dir() {
    fs::path dir = resolve_data_dir();
    if (auto r = base::ensure_private_folder(dir); !r) return std::move(r).error();
    return dir;
}

fs::path data_temp_dir() {
    auto dir = data_dir();
    return dir ? *dir / kTempFolderName : fs::path();
}

base::Result<fs::path> data_file(std::string_view name) {
    auto dir = data_dir();
    if (!dir) return dir;
    // An absolute name would replace the folder in this join, so the name has to be relative.
    return *dir / fs::path(name);
}

}  // namespace kestro_vadu::cache
