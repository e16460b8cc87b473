/*
 * Makes folders and files accessible to the current user only, and refuses what it cannot bring to
 * that state. Creation is tried first and the result inspected afterwards, so new and existing
 * entries pass the same checks.
 */
#include "base/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace kestro_vadu::base {

namespace {

// Another user's folder could be read or filled by that user whatever its
// mode says now.
bool is_own_folder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

Result<void> ensure_private_folder(const std::filesystem::path& folder) {
    // The root folder is its own parent, hence the comparison.
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        std::error_code ec;
        std::filesystem::create_directories(folder.parent_path(), ec);
        // A parent that cannot be made shows up in the mkdir below.
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Error(fmt::format("cannot create {}: {}", folder.string(), errno_text(errno)));
    struct stat st {};
    // lstat describes a link itself, which then fails the folder test.
    if (::lstat(folder.c_str(), &st) != 0)
        return Error(fmt::format("cannot inspect {}: {}", folder.string(), errno_text(errno)));
    if (!is_own_folder(st)) return Error(fmt::format("{} is not a folder of this user", folder.string()));
    // For example 0750 & 077 is 050, so the mode becomes 0700; a folder already at 0700 is left
    // alone.
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return Error(fmt::format("cannot make {} private: {}", folder.string(), errno_text(errno)));
    return {};
}

bool is_own_folder(const std::filesystem::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && is_own_folder(st);
}

bool ensure_private_file(const std::filesystem::path& file) {
    // Without O_TRUNC, an existing file keeps its content.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Works on the descriptor, so the file changed is the one just inspected.
    if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

}  // namespace kestro_vadu::base
