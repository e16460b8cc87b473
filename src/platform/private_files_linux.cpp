#include "platform/private_files.h"

#include <fcntl.h>

namespace kestro_vadu::platform {
namespace fs = std::filesystem;

int create_private_file(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace kestro_vadu::platform
