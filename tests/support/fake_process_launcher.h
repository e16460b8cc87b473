#pragma once
// A process launcher that starts nothing: it records what it was asked to
// start and fails on request.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_launch.h"

namespace kestro_vadu::testing {

class FakeProcessLauncher final : public platform::ProcessLauncher {
public:
    struct Launch {
        std::filesystem::path program;
        std::vector<std::string> args;
    };

    base::Result<void> launch_detached(const std::filesystem::path& program,
                                       const std::vector<std::string>& args) override {
        std::function<void()> hook;
        {
            std::lock_guard lk(mu_);
            launches_.push_back({program, args});
            hook = on_launch_;
            if (error_) return base::Error(*error_);
        }
        if (hook) hook();
        return {};
    }

    // Every later launch fails with this system error text.
    void fail_with(std::string text) {
        std::lock_guard lk(mu_);
        error_ = std::move(text);
    }
    // Runs after each successful launch (outside the launcher's lock).
    void on_launch(std::function<void()> hook) {
        std::lock_guard lk(mu_);
        on_launch_ = std::move(hook);
    }
    std::vector<Launch> launches() const {
        std::lock_guard lk(mu_);
        return launches_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Launch> launches_;
    std::optional<std::string> error_;
    std::function<void()> on_launch_;
};

}  // namespace kestro_vadu::testing
