#pragma once
// The agent's task runtime. Long-lived work (bridge, detectors, retry worker,
// uploads, pings) runs as tasks, one thread each: tasks may block on
// transfers and timed waits without stalling the others. Every wait is a
// timed wait on the runtime's stop token, so stopping is quick.

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace kestro_vadu::base {

class TaskRuntime {
public:
    TaskRuntime() = default;
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Starts a task; the caller keeps no handle on it. The name (at most 15
    // bytes are kept) shows in thread listings.
    void spawn(std::string name, std::function<void(std::stop_token)> task);

    // Asks every task to stop and waits for them. Their HTTP requests end
    // with it (clients built with `stop_token()`), so it takes moments.
    void stop();

    // Waits until every task started so far, and every task those start
    // meanwhile, has ended, without asking any to stop.
    void wait_idle();

    std::stop_token stop_token() const { return source_.get_token(); }

private:
    void reap_finished();

    std::stop_source source_;
    std::mutex mu_;
    struct Entry {
        std::jthread thread;
        std::shared_ptr<bool> done;
    };
    std::list<Entry> tasks_;
};

// Sleeps up to d; returns false at once when a stop was requested.
bool sleep_or_stop(std::stop_token st, std::chrono::milliseconds d);

}  // namespace kestro_vadu::base
