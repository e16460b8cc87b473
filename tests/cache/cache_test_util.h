#pragma once
// Small helpers shared by the local-store tests.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestro_vadu::cache::test {

namespace fs = std::filesystem;
namespace kt = kestro_vadu::testing;

// Every entry below the folder (links not followed), as sorted relative
// paths; a missing folder gives nothing.
inline std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The inode of a file: a rename over it gives a new one, so an unchanged
// inode shows the file was not rewritten.
inline ino_t inode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_ino;
}

inline std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

inline std::chrono::system_clock::time_point last_write(const fs::path& p) {
    return std::chrono::file_clock::to_sys(fs::last_write_time(p));
}

// A fake clock at a whole second, so that Unix-second names are predictable.
inline std::chrono::system_clock::time_point whole_second(std::int64_t unix_secs) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(unix_secs));
}

// The last captured log line holding the text, or "".
inline std::string last_line_with(const kt::LogCapture& log, std::string_view text) {
    const auto lines = log.lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->find(text) != std::string::npos) return *it;
    return {};
}

}  // namespace kestro_vadu::cache::test
