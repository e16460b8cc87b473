/*
 * Finds the running executable through procfs and lists the installation base folders from the
 * data home and two fixed paths.
 */
#include "platform/program_location.h"

#include <system_error>

#include "platform/known_folders.h"

namespace kestro_vadu::platform {
namespace fs = std::filesystem;

std::optional<fs::path> executable_path() {
    std::error_code ec;
    // With ec passed, a failed read is reported there instead of thrown, and becomes none.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

std::vector<fs::path> installation_base_folders() {
    std::vector<fs::path> out;
    if (auto data = local_app_data_folder()) out.push_back(*data);
    out.emplace_back("/opt");
    out.emplace_back("/usr/lib");
    return out;
}

}  // namespace kestro_vadu::platform
