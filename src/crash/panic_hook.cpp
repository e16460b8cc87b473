#include "crash/panic_hook.h"

#include <atomic>
#include <cstdlib>

#include "agent/flags.h"
#include "base/log.h"
#include "crash/crash_capture.h"
#include "platform/crash_hook.h"

namespace kestro_vadu::crash {

namespace {

std::atomic<std::terminate_handler> g_previous{nullptr};
std::atomic<bool> g_installed{false};

[[noreturn]] void panic_hook() noexcept {
    base::log::error(kTarget, "[PANIC] {}", describe_panic(std::current_exception()));
    if (agent::event_loop_ended().load()) {
        base::log::warn(kTarget, "[CRASH] Panic after the event loop ended — shutdown, not a crash; no dump");
    } else if (crash_capture_armed()) {
        (void)platform::simulate_crash();
    }
    // The earlier handler writes its own report to the error stream and
    // aborts; the abort's own dump request then fails on the connection the
    // service closed after this one, so the run keeps a single dump.
    if (const auto previous = g_previous.load()) previous();
    std::abort();
}

}  // namespace

std::string describe_panic(std::exception_ptr in_flight) {
    std::string message = "std::terminate called without an exception in flight";
    if (in_flight) {
        try {
            std::rethrow_exception(in_flight);
        } catch (const std::exception& e) {
            message = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            message = "uncaught exception of a type not derived from std::exception";
        }
    }
    return "panicked at an unknown location:\n" + message;
}

void install_panic_hook() {
    if (g_installed.exchange(true)) return;
    g_previous.store(std::set_terminate(&panic_hook));
}

}  // namespace kestro_vadu::crash
