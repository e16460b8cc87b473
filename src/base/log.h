#pragma once
// The process-wide logger: one line "[time LEVEL target] message" per record,
// written whole to each output under that output's own lock.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"

namespace kestro_vadu::base::log {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kCoreTarget = "kestro_vadu_lib";

struct Record {
    std::chrono::system_clock::time_point time;
    Level level = Level::Info;
    std::string_view target;
    std::string_view message;
};

// "[%Y-%m-%d %H:%M:%S LEVEL target] message\n" in local time. Control
// characters inside the message (which may come from server bodies, URLs or
// file names) are escaped so that a record never spans two lines.
std::string format_log_line(const Record& record);

std::string_view level_name(Level level);

// Escapes C0 control characters and DEL as \n, \r, \t or \xNN.
std::string escape_control_chars(std::string_view text);

// Installs the outputs: standard error, then the given file when it is not
// empty. Returns false when the file could not be opened; the logger then
// writes to standard error only.
bool install(const std::filesystem::path& file);

// Output for tests: receives every formatted line.
using LineSink = std::function<void(const std::string& line)>;
// Adds an output; returns an id for remove_sink.
int add_sink(LineSink sink);
void remove_sink(int id);

// Records at levels more detailed than Info are dropped.
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

// The logging half of start-up: creates data_dir/logs, deletes entries whose
// last write is more than 604,800 s before now, opens the day's file
// "kestro-edit-%Y-%m-%d.log" for appending and installs the logger. Returns
// the log file's path (also when it could not be opened, in which case
// "Warning: could not open log file {}" went to standard error).
std::filesystem::path start_logging(const std::filesystem::path& data_dir, const Clock& clock);

// Local date or time of a time point with a strftime pattern.
std::string local_time_text(std::chrono::system_clock::time_point t, const char* pattern);

}  // namespace kestro_vadu::base::log
