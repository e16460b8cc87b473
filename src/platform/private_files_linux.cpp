#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/known_folders.h"

namespace kestro_vadu::platform {
namespace fs = std::filesystem;

namespace {

// $XDG_RUNTIME_DIR when it names a folder that only this user can reach: a
// variable that points elsewhere is no place for the agent's files.
std::optional<fs::path> private_runtime_dir() {
    const char* v = std::getenv("XDG_RUNTIME_DIR");
    if (v == nullptr || *v == '\0' || !fs::path(v).is_absolute()) return std::nullopt;
    struct stat st {};
    if (::lstat(v, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::nullopt;
    return fs::path(v);
}

// known_private_dir's choice; each folder passed over is said in `refused`.
std::optional<fs::path> first_known_dir(const fs::path& fallback, std::size_t max_length, std::string& refused) {
    const auto take = [&](const fs::path& dir) {
        if (dir.native().size() > max_length) {
            refused += fmt::format("; {} is too long", dir.string());
            return false;
        }
        auto made = ensure_private_dir(dir);
        if (!made) refused += "; " + made.error().text;
        return made.ok();
    };
    if (auto run = private_runtime_dir(); run && take(*run / "kestro-vadu")) return *run / "kestro-vadu";
    if (!fallback.empty() && take(fallback)) return fallback;
    return std::nullopt;
}

}  // namespace

base::Result<fs::path> known_private_dir(const fs::path& fallback, std::size_t max_length) {
    std::string refused = "no private folder";
    if (auto dir = first_known_dir(fallback, max_length, refused)) return *dir;
    return base::Error(std::move(refused));
}

base::Result<fs::path> private_temp_dir(const fs::path& fallback, std::size_t max_length) {
    std::string refused = "no private temporary folder";
    if (auto dir = first_known_dir(fallback, max_length, refused)) return *dir;
    for (const fs::path& base : {temp_folder(), fs::path("/tmp")}) {
        std::string name = (base / "kestro-vadu-XXXXXX").string();
        if (name.size() > max_length) {
            refused += fmt::format("; {} is too long", name);
            continue;
        }
        // mkdtemp makes the folder 0700 under a name it draws, and fails
        // rather than take one that exists.
        if (::mkdtemp(name.data()) != nullptr) return fs::path(name);
        refused += fmt::format("; cannot create a folder in {}: {}", base.string(), base::errno_text(errno));
    }
    return base::Error(std::move(refused));
}

int create_private_file(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace kestro_vadu::platform
