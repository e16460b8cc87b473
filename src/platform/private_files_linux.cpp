#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace kestro_vadu::platform {
namespace fs = std::filesystem;

base::Result<void> ensure_private_dir(const fs::path& dir) {
    if (dir.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(dir.parent_path(), ec);
        // A parent that cannot be made shows up in the mkdir below.
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return base::Error(fmt::format("cannot create {}: {}", dir.string(), base::errno_text(errno)));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return base::Error(fmt::format("cannot inspect {}: {}", dir.string(), base::errno_text(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return base::Error(fmt::format("{} is not a folder of this user", dir.string()));
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return base::Error(fmt::format("cannot make {} private: {}", dir.string(), base::errno_text(errno)));
    return {};
}

int create_private_file(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace kestro_vadu::platform
