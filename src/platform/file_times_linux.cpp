#include <linux/magic.h>
#include <sys/vfs.h>

#include <ctime>

#include "platform/file_times.h"

namespace kestro_vadu::platform {
namespace {

class SystemFileTimes final : public FileTimes {
public:
    // File times come from the coarse clock (or finer), so a write after
    // this moment is never dated before it.
    std::int64_t now_ns() override {
        struct timespec t {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    }

    bool keeps_fine_times(int fd) override {
        struct statfs fs {};
        return ::fstatfs(fd, &fs) == 0 && keeps_fine_times_of_type(static_cast<std::int64_t>(fs.f_type));
    }
};

}  // namespace

bool keeps_fine_times_of_type(std::int64_t statfs_type) {
    switch (static_cast<std::uint32_t>(statfs_type)) {
        // ext2 and ext3 share this type and may keep whole seconds; times
        // without nanoseconds are then what tells, and the caller counts
        // those as coarse wherever they come from.
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        // A file written there lies in its upper layer, which must keep
        // extended attributes: a local file system of the kinds above, not
        // FAT, NTFS or a network share.
        case OVERLAYFS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

std::shared_ptr<FileTimes> system_file_times() {
    static const std::shared_ptr<FileTimes> times = std::make_shared<SystemFileTimes>();
    return times;
}

}  // namespace kestro_vadu::platform
