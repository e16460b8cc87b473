#pragma once
// A process launcher that starts nothing: it records what it was asked to
// start (and the bytes that would run: those its descriptor reads at the
// launch) and fails on request.

#include <unistd.h>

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
        std::optional<std::string> bytes;  // none without a descriptor
    };

    base::Result<void> launch_detached(const platform::Program& program,
                                       const std::vector<std::string>& args) override {
        std::function<void()> hook;
        {
            std::lock_guard lk(mu_);
            launches_.push_back({program.path, args, bytes_of(program.fd)});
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
    static std::optional<std::string> bytes_of(int fd) {
        if (fd < 0) return std::nullopt;
        std::string out;
        char buf[8192];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd, buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

    mutable std::mutex mu_;
    std::vector<Launch> launches_;
    std::optional<std::string> error_;
    std::function<void()> on_launch_;
};

}  // namespace kestro_vadu::testing
