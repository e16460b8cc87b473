/*
 * Turns log records into single text lines and hands them to one shared list of outputs: the error
 * stream, at most one file, and callbacks. write builds a spdlog message and passes it straight to
 * the sinks, with no spdlog logger between; LineFormatter then turns it back into a Record for
 * format_log_line. The list starts with the error stream on first use, so records written before
 * start_logging or install still appear there. start_logging goes through the private-folder
 * calls, prunes old files and only then installs the day's file.
 */
#include "base/log.h"
#include "base/private_files.h"

#include <atomic>
#include <ctime>
#include <iostream>
#include <mutex>
#include <system_error>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace kestro_vadu::base::log {
namespace fs = std::filesystem;

namespace {

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::Error:
            return spdlog::level::err;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Info:
            return spdlog::level::info;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Trace:
            return spdlog::level::trace;
    }
    return spdlog::level::info;
}

// Folds spdlog's levels back into ours: critical becomes Error, and anything without a counterpart
// becomes Info.
Level from_spdlog(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::err:
        case spdlog::level::critical:
            return Level::Error;
        case spdlog::level::warn:
            return Level::Warn;
        case spdlog::level::debug:
            return Level::Debug;
        case spdlog::level::trace:
            return Level::Trace;
        default:
            return Level::Info;
    }
}

// Every output formats through format_log_line, so the file, the error stream
// and the tests' sinks all see the same bytes.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        // The Record only views the message's name and payload, so it must not outlive this call.
        Record r{msg.time, from_spdlog(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                 std::string_view(msg.payload.data(), msg.payload.size())};
        auto line = format_log_line(r);
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CallbackSink(LineSink fn) : fn_(std::move(fn)) {}

protected:
    // base_sink calls this with its mutex held, so calls to one callback never overlap. The
    // callback must not call write itself: the record would come back to this sink and wait on
    // that same non-recursive mutex.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        fn_(std::string(buf.data(), buf.size()));
    }
    void flush_() override {}

private:
    LineSink fn_;
};

struct Outputs {
    std::mutex mu;  // guards the list only; each sink has its own lock
    // Id 0 is the error stream, -1 the log file, and ids from 1 up belong to add_sink, so
    // remove_sink with an id from add_sink cannot hit the first two.
    std::vector<std::pair<int, spdlog::sink_ptr>> sinks;
    int next_id = 1;
};

Outputs& outputs() {
    static Outputs* o = [] {
        auto* out = new Outputs;  // lives for the whole process, also during static destruction
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err->set_formatter(std::make_unique<LineFormatter>());
        out->sinks.emplace_back(0, err);
        return out;
    }();
    return *o;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "INFO";
}

std::string escape_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The loop variable is unsigned so that UTF-8 bytes from 0x80 up pass through; as negative
    // chars they would compare below 0x20 and be escaped. An escape byte comes out as the four
    // characters \x1b.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string local_time_text(std::chrono::system_clock::time_point t, const char* pattern) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // strftime returns 0 when the result does not fit in the buffer, which gives an empty string.
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
#pragma GCC diagnostic pop
    return std::string(buf, n);
}

std::string format_log_line(const Record& record) {
    // Escaping the message keeps one record on one line: a message of "a", newline, "b" ends as
    // a\nb with a literal backslash, and the only newline that ends the record is the one added
    // below.
    std::string line = fmt::format("[{} {} {}] {}", local_time_text(record.time, "%Y-%m-%d %H:%M:%S"),
                                   level_name(record.level), record.target, escape_control_chars(record.message));
    line.push_back('\n');
    return line;
}

bool enabled(Level level) {
    // Relies on Level being ordered from most to least severe: whatever compares greater than Info
    // is dropped.
    return level <= Level::Info;
}

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                 spdlog::string_view_t(message.data(), message.size()));
    // The sinks are copied under the lock and called after it is released, so slow output does not
    // block changes to the list. A sink removed meanwhile may still get this record; the shared
    // pointer keeps it alive.
    std::vector<spdlog::sink_ptr> sinks;
    {
        auto& o = outputs();
        std::lock_guard lk(o.mu);
        for (auto& [id, s] : o.sinks) sinks.push_back(s);
    }
    for (auto& s : sinks) {
        try {
            s->log(msg);
            // Flushing after each record puts it out at once instead of leaving it in a buffer if
            // the process dies.
            s->flush();
        } catch (const std::exception& e) {
            // A failing sink is reported on the error stream and the loop goes on, so the other
            // outputs still get the record.
            std::cerr << "log output failed: " << e.what() << "; record: " << escape_control_chars(message) << "\n";
        }
    }
}

bool install(const fs::path& file) {
    auto& o = outputs();
    spdlog::sink_ptr file_sink;
    bool ok = true;
    if (!file.empty()) {
        try {
            // The false means append: a second start on the same day adds to the file instead of
            // emptying it.
            file_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
            file_sink->set_formatter(std::make_unique<LineFormatter>());
        } catch (const std::exception&) {
            ok = false;
        }
    }
    std::lock_guard lk(o.mu);
    // Keep the error stream (id 0) and the tests' sinks; replace any earlier file.
    std::erase_if(o.sinks, [](const auto& p) { return p.first == -1; });
    // The insert position counts on the error stream still being first in the list. If opening
    // failed, the earlier file is already gone and none replaces it; an empty path also removes it
    // but returns true.
    if (file_sink) o.sinks.insert(o.sinks.begin() + 1, {-1, file_sink});
    return ok;
}

namespace {

void prune_old_logs(const fs::path& logs, std::chrono::system_clock::time_point cutoff) {
    std::error_code ec;
    fs::directory_iterator it(logs, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        auto mtime = fs::last_write_time(it->path(), e2);
        // An entry whose time cannot be read is kept. Names are not looked at, so any old enough
        // file in the folder goes, not just logs.
        if (e2) continue;
        // Only files go: remove() on a non-empty folder fails and the folder
        // stays, as intended.
        if (std::chrono::file_clock::to_sys(mtime) < cutoff && !fs::is_directory(it->symlink_status(e2)))
            fs::remove(it->path(), e2);
    }
}

}  // namespace

int add_sink(LineSink sink) {
    auto s = std::make_shared<CallbackSink>(std::move(sink));
    s->set_formatter(std::make_unique<LineFormatter>());
    auto& o = outputs();
    std::lock_guard lk(o.mu);
    int id = o.next_id++;
    o.sinks.emplace_back(id, s);
    return id;
}

void remove_sink(int id) {
    auto& o = outputs();
    std::lock_guard lk(o.mu);
    std::erase_if(o.sinks, [id](const auto& p) { return p.first == id; });
}

fs::path start_logging(const fs::path& data_dir, const Clock& clock) {
    fs::path logs = data_dir / "logs";
    // The log names the user's files: the data folder, the logs folder and
    // each day's file are the user's alone, and no file is written into a
    // folder of another user, who could read it.
    Result<void> private_folders = ensure_private_folder(data_dir);
    if (private_folders) private_folders = ensure_private_folder(logs);
    if (!private_folders) std::cerr << "Warning: " << private_folders.error().text << "\n";

    // Old logs are pruned only in the user's own folder: in one of another
    // user's, a link could lead the deletions anywhere.
    if (private_folders) prune_old_logs(logs, clock.now() - std::chrono::seconds(604'800));

    // The name is fixed here, so a process that runs past midnight keeps writing to the file of
    // the day it started.
    fs::path file = logs / ("kestro-edit-" + local_time_text(clock.now(), "%Y-%m-%d") + ".log");
    // The order matters: the file goes through ensure_private_file before install opens it, and a
    // failed step skips the rest. Logging then goes on without this file, and the path is returned
    // all the same.
    if (!private_folders || !ensure_private_file(file) || !install(file)) {
        std::cerr << "Warning: could not open log file " << file.string() << "\n";
    }
    return file;
}

}  // namespace kestro_vadu::base::log
