/*
 * Runs each task on its own thread and keeps the threads in a list guarded by one mutex. Finished
 * threads are joined when the next task is spawned, the others when stopping or waiting for idle.
 */
#include "base/tasks.h"

#include <condition_variable>
#include <pthread.h>

namespace kestro_vadu::base {

TaskRuntime::~TaskRuntime() {
    stop();
}

// The caller must hold mu_.
void TaskRuntime::reap_finished() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (*it->done) {
            it->thread.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
}

void TaskRuntime::spawn(std::string name, std::function<void(std::stop_token)> task) {
    std::lock_guard lk(mu_);
    reap_finished();
    auto done = std::make_shared<bool>(false);
    auto token = source_.get_token();
    // The flag is written under the runtime's lock so that reaping never
    // races with the task's end.
    std::jthread t([this, done, token, name = std::move(name), task = std::move(task)]() mutable {
        // Linux refuses a longer name outright, so it is cut.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        task(token);
        std::lock_guard l(mu_);
        *done = true;
    });
    tasks_.push_back(Entry{std::move(t), done});
}

void TaskRuntime::stop() {
    source_.request_stop();
    std::list<Entry> all;
    {
        // Joining happens after the lock is released, because a task needs mu_ to end.
        std::lock_guard lk(mu_);
        all.swap(tasks_);
    }
    for (auto& e : all)
        if (e.thread.joinable()) e.thread.join();
}

void TaskRuntime::wait_idle() {
    // Joined tasks may have spawned others, so repeat until the list is empty.
    while (true) {
        std::list<Entry> all;
        {
            std::lock_guard lk(mu_);
            all.swap(tasks_);
        }
        if (all.empty()) return;
        for (auto& e : all)
            if (e.thread.joinable()) e.thread.join();
    }
}

bool sleep_or_stop(std::stop_token st, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // The predicate stays false, so the stop token alone decides the result.
    return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

}  // namespace kestro_vadu::base
