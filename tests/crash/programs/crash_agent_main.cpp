// The agent as the crash tests run it: the real start-up, plus a trigger
// that crashes it on purpose once crash capture is armed. The trigger is read
// from KESTRO_VADU_TEST_CRASH; this program is built only with the tests:
//   segv, abort, panic   on a thread of the agent's own
//   overflow-main        the main thread's stack overflows, in an idle
//                        callback of its event loop
//   overflow-thread      the stack of a thread of the agent's own overflows
//   overflow-library     the stack of a thread that GLib started (its thread
//                        pool) overflows
// A stack overflow waits for the web engine to install its fault handler
// after ours ("a fault handler came after ours"); then the overflowing
// thread prints "pid P" and "crash_tid T".
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/startup.h"
#include "crash/crash_capture.h"
#include "crash_triggers.h"
#include "shell/shell.h"

namespace {

void overflow_here() {
    std::printf("pid %d\ncrash_tid %ld\n", static_cast<int>(::getpid()), static_cast<long>(::syscall(SYS_gettid)));
    std::fflush(stdout);
    kestro_vadu::testing::overflow_the_stack(0);
}

gboolean overflow_in_idle(gpointer) {
    overflow_here();
    return G_SOURCE_REMOVE;
}

void overflow_in_pool(gpointer, gpointer) {
    overflow_here();
}

// The web engine installs its fault handler a while after ours, in front of
// it; a stack overflow is only the real case once it has (up to 30 s).
void wait_for_the_engines_handler() {
    struct sigaction ours {};
    ::sigaction(SIGSEGV, nullptr, &ours);
    for (int i = 0; i < 3000; ++i) {
        struct sigaction now {};
        ::sigaction(SIGSEGV, nullptr, &now);
        if (now.sa_sigaction != ours.sa_sigaction) {
            std::printf("a fault handler came after ours\n");
            std::fflush(stdout);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void crash_once_armed(std::string how) {
    for (int i = 0; i < 1000 && !kestro_vadu::crash::crash_capture_armed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (how.rfind("overflow-", 0) == 0) wait_for_the_engines_handler();
    if (how == "segv") kestro_vadu::testing::crash_by_bad_write();
    if (how == "abort") kestro_vadu::testing::crash_by_abort();
    if (how == "panic") kestro_vadu::testing::crash_by_panic();
    if (how == "overflow-main") g_idle_add(&overflow_in_idle, nullptr);
    if (how == "overflow-thread") overflow_here();
    if (how == "overflow-library") {
        GThreadPool* pool = g_thread_pool_new(&overflow_in_pool, nullptr, 1, FALSE, nullptr);
        g_thread_pool_push(pool, GINT_TO_POINTER(1), nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    namespace kv = kestro_vadu;
    kv::app::StartupOptions options;
    options.make_shell = &kv::shell::create_shell;
    options.assets = &kv::shell::embedded_assets;
    options.services = [] {
        auto s = kv::app::default_setup_services();
        const char* how = std::getenv("KESTRO_VADU_TEST_CRASH");
        if (how != nullptr && *how != '\0') {
            s.start_crash_capture = [start = s.start_crash_capture, trigger = std::string(how)] {
                start();
                std::thread(crash_once_armed, trigger).detach();
            };
        }
        return s;
    };
    return kv::app::run(argc, argv, std::move(options));
}
