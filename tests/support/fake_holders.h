/*
 * Answers the questions of platform::HolderProbe from two tables the test fills: answers by path,
 * and process names by pid. One mutex guards both tables and the call counter, so a test may
 * change them while other threads ask. Paths are compared as written, not resolved on disk, so
 * "a/./b" and "a/b" are separate entries. A path that was never set has no holders and refuses
 * nothing.
 */
#pragma once
// A holder probe whose answers the test sets per path.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/holders.h"

namespace kestro_vadu::testing {

class FakeHolderProbe final : public platform::HolderProbe {
public:
    struct Answer {
        std::vector<platform::FileHolder> holders;
        bool exclusive_refused = false;
        bool write_refused = false;
    };

    // The holders' names are their processes' names from then on.
    void set(const std::filesystem::path& path, Answer answer) {
        std::lock_guard lk(mu_);
        // The names are copied first because the next line moves the answer, and its holder list,
        // into the table.
        for (const auto& h : answer.holders) names_[h.pid] = h.name;
        answers_[path] = std::move(answer);
    }
    // The name of a process that need not hold any file.
    void set_name(std::uint32_t pid, std::string name) {
        std::lock_guard lk(mu_);
        names_[pid] = std::move(name);
    }
    void clear(const std::filesystem::path& path) {
        std::lock_guard lk(mu_);
        // Names learned from this answer's holders stay, so application_name() still knows those
        // pids.
        answers_.erase(path);
    }
    void set_self_pid(std::uint32_t pid) { self_ = pid; }
    int calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }

    std::vector<platform::FileHolder> holders(const std::filesystem::path& path) override {
        std::lock_guard lk(mu_);
        // Counts queries for unknown paths too, but not the two refusal checks.
        ++calls_;
        auto it = answers_.find(path);
        return it == answers_.end() ? std::vector<platform::FileHolder>{} : it->second.holders;
    }
    bool exclusive_open_refused(const std::filesystem::path& path) override {
        std::lock_guard lk(mu_);
        auto it = answers_.find(path);
        return it != answers_.end() && it->second.exclusive_refused;
    }
    bool write_open_refused(const std::filesystem::path& path) override {
        std::lock_guard lk(mu_);
        auto it = answers_.find(path);
        return it != answers_.end() && it->second.write_refused;
    }
    std::string application_name(std::uint32_t pid) override {
        std::lock_guard lk(mu_);
        auto it = names_.find(pid);
        return it == names_.end() ? std::string() : it->second;
    }
    std::uint32_t self_pid() const override { return self_; }

private:
    mutable std::mutex mu_;
    std::map<std::filesystem::path, Answer> answers_;
    std::map<std::uint32_t, std::string> names_;
    std::uint32_t self_ = 4242;
    int calls_ = 0;
};

}  // namespace kestro_vadu::testing
