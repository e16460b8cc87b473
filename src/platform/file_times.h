#pragma once
// The clock the system dates file changes with, and how finely a file
// system keeps those dates. A write made after a moment of that clock gets
// times not older than the moment, as finely as the file system keeps them;
// that is what tells whether a file can have changed since it was read.

#include <cstdint>
#include <memory>

namespace kestro_vadu::platform {

class FileTimes {
public:
    virtual ~FileTimes() = default;

    // Now, in nanoseconds since 1970, on the clock file times are taken from.
    virtual std::int64_t now_ns() = 0;

    // Whether the file system that holds the open file keeps its files'
    // times to the nanosecond. False when it is not known to: some keep
    // 10 ms, 100 ns or two seconds, and a network file system keeps what its
    // server makes of them.
    virtual bool keeps_fine_times(int fd) = 0;
};

// The process's file times: the system's, unless a test installed others.
std::shared_ptr<FileTimes> file_times();

// Installs `times` for the whole process (none: the system's again) and
// returns the ones it replaces.
std::shared_ptr<FileTimes> set_file_times(std::shared_ptr<FileTimes> times);

// The system's: the coarse real-time clock the kernel stamps files with, and
// the file system's type.
std::shared_ptr<FileTimes> system_file_times();

// ---- rule of the Linux implementation, exposed for tests -------------------

// Whether file systems of this statfs type keep times to the nanosecond.
bool keeps_fine_times_of_type(std::int64_t statfs_type);

}  // namespace kestro_vadu::platform
