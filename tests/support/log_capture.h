/*
 * Registers a sink with the logger for its own lifetime and keeps a copy of each line in order,
 * under a mutex because lines may come from other threads.
 */
#pragma once
// Collects the log lines written while it lives.

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace kestro_vadu::testing {

class LogCapture {
public:
    // The sink holds this, which is why the object cannot be copied and why the destructor removes
    // the sink.
    LogCapture() {
        id_ = base::log::add_sink([this](const std::string& line) {
            std::lock_guard lk(mu_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { base::log::remove_sink(id_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lk(mu_);
        return lines_;
    }
    // True when some line contains the text.
    bool contains(std::string_view text) const {
        std::lock_guard lk(mu_);
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    std::size_t count(std::string_view text) const {
        std::lock_guard lk(mu_);
        std::size_t n = 0;
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    int id_ = 0;
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace kestro_vadu::testing
