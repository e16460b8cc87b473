/*
 * Keeps a mutex-guarded set of process ids that tests edit through set_alive and alive answers
 * from, so a pid nobody has marked counts as dead.
 */
#pragma once
// Processes that run while the test says so.

#include <mutex>
#include <set>

#include "platform/processes.h"

namespace kestro_vadu::testing {

class FakeProcessProbe final : public platform::ProcessProbe {
public:
    void set_alive(std::uint32_t pid, bool alive) {
        std::lock_guard lk(mu_);
        if (alive)
            alive_.insert(pid);
        else
            alive_.erase(pid);
    }
    bool alive(std::uint32_t pid) override {
        std::lock_guard lk(mu_);
        return alive_.count(pid) != 0;
    }

private:
    std::mutex mu_;
    std::set<std::uint32_t> alive_;
};

}  // namespace kestro_vadu::testing
