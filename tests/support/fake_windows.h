/*
 * Keeps a window list that set() replaces as a whole and visible_windows() returns as a copy,
 * under one mutex so that the two may run on different threads.
 */
#pragma once
// A desktop whose windows the test sets.

#include <mutex>
#include <vector>

#include "platform/windows.h"

namespace kestro_vadu::testing {

class FakeWindowList final : public platform::WindowList {
public:
    void set(std::vector<platform::TopWindow> windows) {
        std::lock_guard lk(mu_);
        windows_ = std::move(windows);
    }
    std::vector<platform::TopWindow> visible_windows() override {
        std::lock_guard lk(mu_);
        return windows_;
    }

private:
    std::mutex mu_;
    std::vector<platform::TopWindow> windows_;
};

}  // namespace kestro_vadu::testing
