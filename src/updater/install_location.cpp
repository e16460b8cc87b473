/*
 * Decides by path text alone whether a program sits in one of the known install folders. Both
 * sides go through `normalize_install_path` before they are compared, and no link or ".." is
 * resolved on the way.
 */
#include "updater/install_location.h"

#include "base/text.h"
#include "platform/program_location.h"

namespace kestro_vadu::updater {
namespace fs = std::filesystem;

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && base::ascii_lower(a) == base::ascii_lower(b);
}

}  // namespace

std::string normalize_install_path(const fs::path& path) {
    return std::string(base::strip_trailing_slashes(base::utf8_sanitize(path.native())));
}

bool is_installed_location(const fs::path& executable, const std::vector<fs::path>& bases) {
    const std::string folder = normalize_install_path(executable.parent_path());
    for (const auto& root : bases) {
        // A base given with a trailing "/" names the same folder.
        const std::string b = normalize_install_path(root);
        for (const char* name : kInstallFolderNames) {
            const std::string program_folder = b + "/" + name;
            // With the base "/opt/", a program at "/opt/kestrovadu/bin/agent" has the folder
            // "/opt/kestrovadu/bin" and matches "/opt/KestroVadu/bin". A deeper folder such as
            // "/opt/KestroVadu/bin/x" does not.
            if (iequals_ascii(folder, program_folder) || iequals_ascii(folder, program_folder + "/bin")) return true;
        }
    }
    return false;
}

bool is_installed_location() {
    auto exe = platform::executable_path();
    return exe && is_installed_location(*exe, platform::installation_base_folders());
}

}  // namespace kestro_vadu::updater
