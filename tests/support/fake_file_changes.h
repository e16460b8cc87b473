#pragma once
// Change notices the test sends; `wait` hands them over as the real watcher
// would.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/file_changes.h"

namespace kestro_vadu::testing {

class FakeDirectoryWatcher final : public platform::DirectoryWatcher {
public:
    // What the watcher that the test keeps a pointer to can be told to do.
    struct Control {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<platform::ChangeEvent> events;
        std::vector<std::filesystem::path> watched;
        std::string watch_error;  // non-empty: `watch` fails with it
        bool closed = false;      // `wait` reports that no notice can come
        bool woken = false;

        void send(platform::ChangeEvent e) {
            {
                std::lock_guard lk(mu);
                events.push_back(std::move(e));
            }
            cv.notify_all();
        }
        void close() {
            {
                std::lock_guard lk(mu);
                closed = true;
            }
            cv.notify_all();
        }
    };

    explicit FakeDirectoryWatcher(std::shared_ptr<Control> control) : c_(std::move(control)) {}

    base::Result<void> watch(const std::filesystem::path& folder) override {
        std::lock_guard lk(c_->mu);
        if (!c_->watch_error.empty()) return base::Error(c_->watch_error);
        c_->watched.push_back(folder);
        return {};
    }
    std::optional<std::vector<platform::ChangeEvent>> wait(std::chrono::milliseconds timeout) override {
        std::unique_lock lk(c_->mu);
        c_->cv.wait_for(lk, timeout, [&] { return c_->closed || c_->woken || !c_->events.empty(); });
        if (c_->closed) return std::nullopt;
        c_->woken = false;
        std::vector<platform::ChangeEvent> out(c_->events.begin(), c_->events.end());
        c_->events.clear();
        return out;
    }
    void wake() override {
        {
            std::lock_guard lk(c_->mu);
            c_->woken = true;
        }
        c_->cv.notify_all();
    }

private:
    std::shared_ptr<Control> c_;
};

}  // namespace kestro_vadu::testing
