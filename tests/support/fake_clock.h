/*
 * Keeps a wall time and a steady time that move together in sleep_for and advance, while set moves
 * the wall time alone. One mutex guards both times, the list of sleeps and the hook.
 */
#pragma once
// A clock the test sets and moves; sleeps only advance it.

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace kestro_vadu::testing {

class FakeClock final : public base::Clock {
public:
    explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::now())
        : now_(start), steady_(std::chrono::steady_clock::now()) {}

    std::chrono::system_clock::time_point now() const override {
        std::lock_guard lk(mu_);
        return now_;
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        std::lock_guard lk(mu_);
        return steady_;
    }
    void sleep_for(std::chrono::milliseconds d) const override {
        std::function<void()> hook;
        {
            std::lock_guard lk(mu_);
            sleeps_.push_back(d);
            now_ += d;
            steady_ += d;
            // Copied under the lock but called after its release, because a hook that calls now()
            // or set() would otherwise deadlock on mu_. A hook that itself sleeps is entered
            // again, so it needs its own end condition.
            hook = on_sleep_;
        }
        if (hook) hook();
    }
    // Runs after every sleep, to change the world while the code waits.
    void set_on_sleep(std::function<void()> hook) {
        std::lock_guard lk(mu_);
        on_sleep_ = std::move(hook);
    }
    // Counts as a sleep: it shows up in sleeps() and runs the hook.
    void advance(std::chrono::milliseconds d) { sleep_for(d); }
    void set(std::chrono::system_clock::time_point t) {
        std::lock_guard lk(mu_);
        now_ = t;
    }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lk(mu_);
        return sleeps_;
    }

private:
    mutable std::mutex mu_;
    mutable std::chrono::system_clock::time_point now_;
    mutable std::chrono::steady_clock::time_point steady_;
    mutable std::vector<std::chrono::milliseconds> sleeps_;
    std::function<void()> on_sleep_;
};

}  // namespace kestro_vadu::testing
