/*
 * Runs a build function on a thread with a larger stack and waits for its result. The caller and
 * the thread share one `Job`, which needs no lock because the caller reads it only after the join.
 */
#include "app/context_thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace kestro_vadu::app {

namespace {

struct Job {
    std::function<agent::AppContext()> build;
    std::optional<agent::AppContext> context;
    std::string failure;
};

void* thread_body(void* arg) {
    auto* job = static_cast<Job*>(arg);
    // Linux allows 15 characters here, which this name uses up; a longer one would be rejected.
    pthread_setname_np(pthread_self(), "gen-app-context");
    // An exception must not leave a thread's start function, as that would end the process.
    try {
        job->context.emplace(job->build());
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

}  // namespace

base::Result<agent::AppContext> build_context_on_thread(std::function<agent::AppContext()> build) {
    Job job{std::move(build), std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, &thread_body, &job);
    pthread_attr_destroy(&attr);
    // The pthread calls return their error number and do not set `errno`.
    if (rc != 0) return base::Error(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_join(thread, nullptr);
    if (!job.context)
        return base::Error(
            fmt::format("the generated application context failed while it was being created: {}", job.failure));
    return std::move(*job.context);
}

}  // namespace kestro_vadu::app
