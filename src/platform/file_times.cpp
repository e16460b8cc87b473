/*
 * Keeps one process-wide time source behind a mutex, filled with the system's on first use;
 * installing another returns the one it replaces, so a caller can put it back.
 */
#include "platform/file_times.h"

#include <mutex>

namespace kestro_vadu::platform {
namespace {

struct Installed {
    std::mutex mu;
    std::shared_ptr<FileTimes> times;
};

Installed& installed() {
    static Installed i;
    return i;
}

}  // namespace

std::shared_ptr<FileTimes> file_times() {
    Installed& i = installed();
    std::lock_guard lk(i.mu);
    if (!i.times) i.times = system_file_times();
    return i.times;
}

std::shared_ptr<FileTimes> set_file_times(std::shared_ptr<FileTimes> times) {
    Installed& i = installed();
    std::lock_guard lk(i.mu);
    auto previous = std::move(i.times);
    i.times = std::move(times);
    // Nothing installed yet counts as the system's.
    return previous ? previous : system_file_times();
}

}  // namespace kestro_vadu::platform
