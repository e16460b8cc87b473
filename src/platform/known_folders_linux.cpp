/*
 * Builds per-user paths from environment variables, with the home folder as base when an XDG
 * variable gives nothing usable. No folder is created or checked for existence.
 */
#include "platform/known_folders.h"

#include <cstdlib>
#include <string>
#include <pwd.h>
#include <unistd.h>

namespace kestro_vadu::platform {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_folder() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    // Reached when HOME is unset or empty. The path is copied out at once, since a later getpwuid
    // call may overwrite its storage.
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

// The XDG rule: the variable when it holds an absolute path, else the
// fallback under the home folder.
std::optional<fs::path> xdg_folder(const char* var, const char* fallback) {
    // A relative value such as "data" is passed over like an unset one; with home /home/u the
    // fallback then gives /home/u/.local/share.
    if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return fs::path(v);
    auto home = home_folder();
    if (!home) return std::nullopt;
    return *home / fallback;
}

}  // namespace

std::optional<fs::path> local_app_data_folder() {
    return xdg_folder("XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> config_folder() {
    return xdg_folder("XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> applications_folder() {
    auto data = local_app_data_folder();
    if (!data) return std::nullopt;
    return *data / "applications";
}

fs::path temp_folder() {
    if (const char* t = std::getenv("TMPDIR"); t && *t) return fs::path(t);
    return fs::path("/tmp");
}

}  // namespace kestro_vadu::platform
