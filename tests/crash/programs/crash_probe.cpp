// A small process with the agent's crash capture and nothing else, for the
// crash tests that need no desktop:
//
//   crash-probe DUMPS MODE [THREADS]
//
// It arms crash capture with the dump service beside it, starts THREADS
// idle threads, prints what the test checks the dump against ("pid P",
// "crash_tid T", "thread T" per thread besides the main one, "function ADDRESS", "armed") and then:
//   segv      writes to an unmapped address in crash_by_bad_write
//   abort     calls abort
//   panic     throws through a noexcept function
//   wait      waits (up to 60 s) for a signal sent from outside
//   engine    plays the web engine, whose handler is installed after ours
//             (without asking for the signal stack) and chains to it: a fault
//             in a page the engine owns is repaired by the engine; then a
//             fault of its own (as segv)
//   engine-wait   the engine's fault, then waits as in wait
//   engine-overflow   the engine's fault, then the main thread's stack
//             overflows
//   overflow  one of the THREADS threads overflows its stack
//   signal-overflow   as overflow, under a handler installed after ours with
//             signal(), which puts ours back and lets the fault come again
//   signal-calls   installs a SIGBUS handler with each of the C library's
//             older calls in turn, prints "onstack CALL 0|1" for each (whether
//             it runs on the signal stack) and exits
//   two       two threads fault at the same moment
//   ended     the event loop has ended before the fault (as segv)
//   churn     starts and ends 200 threads one after the other, printing the
//             number of mappings of the process before and after
//             ("mappings_before N", "mappings_after N"), and exits
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/flags.h"
#include "crash/crash_capture.h"
#include "crash_triggers.h"

// Declared by the C library's header only for older standards.
extern "C" sighandler_t bsd_signal(int, sighandler_t);
extern "C" sighandler_t ssignal(int, sighandler_t);
extern "C" sighandler_t __sysv_signal(int, sighandler_t);
extern "C" int __sigaction(int, const struct sigaction*, struct sigaction*);

namespace {

using namespace kestro_vadu;

void* g_engine_page = nullptr;
struct sigaction g_engine_previous {};

// What the web engine does with SIGSEGV: it repairs faults in memory it
// owns and resumes; any other signal is not its business, and goes to the
// handler it replaced.
void engine_handler(int sig, siginfo_t* info, void* uc) {
    auto* page = static_cast<char*>(g_engine_page);
    auto* at = static_cast<char*>(info->si_addr);
    if (info->si_code > 0 && at >= page && at < page + 4096) {
        ::mprotect(page, 4096, PROT_READ | PROT_WRITE);
        return;
    }
    if ((g_engine_previous.sa_flags & SA_SIGINFO) != 0 && g_engine_previous.sa_sigaction != nullptr) {
        g_engine_previous.sa_sigaction(sig, info, uc);
        return;
    }
    ::sigaction(SIGSEGV, &g_engine_previous, nullptr);
}

// Without SA_ONSTACK, as the engine installs it.
void install_engine() {
    g_engine_page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    struct sigaction a {};
    a.sa_sigaction = &engine_handler;
    a.sa_flags = SA_SIGINFO;
    ::sigemptyset(&a.sa_mask);
    ::sigaction(SIGSEGV, &a, &g_engine_previous);
}

// What an older library does with signal(): a handler of its own in front,
// which gives the fault back to the handler it replaced.
struct sigaction g_replaced {};
void give_back(int) {
    ::sigaction(SIGSEGV, &g_replaced, nullptr);
}

void install_with_signal() {
    ::sigaction(SIGSEGV, nullptr, &g_replaced);
    ::signal(SIGSEGV, &give_back);
}

void say(const std::string& line);

// sigset is deprecated, but what libraries still call is what is tested.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void report_signal_calls() {
    struct Call {
        const char* name;
        sighandler_t (*install)(int, sighandler_t);
    };
    const Call calls[] = {{"signal", &::signal},           {"bsd_signal", &::bsd_signal},       {"ssignal", &::ssignal},
                          {"sysv_signal", &::sysv_signal}, {"__sysv_signal", &::__sysv_signal}, {"sigset", &::sigset}};
    for (const auto& c : calls) {
        struct sigaction before {
        }, now{};
        ::sigaction(SIGBUS, nullptr, &before);
        c.install(SIGBUS, &give_back);
        ::sigaction(SIGBUS, nullptr, &now);
        say(std::string("onstack ") + c.name + ((now.sa_flags & SA_ONSTACK) != 0 ? " 1" : " 0"));
        ::sigaction(SIGBUS, &before, nullptr);
    }
    struct sigaction before {
    }, plain{}, now{};
    ::sigaction(SIGBUS, nullptr, &before);
    plain.sa_handler = &give_back;
    ::sigemptyset(&plain.sa_mask);
    ::__sigaction(SIGBUS, &plain, nullptr);
    ::sigaction(SIGBUS, nullptr, &now);
    say(std::string("onstack __sigaction") + ((now.sa_flags & SA_ONSTACK) != 0 ? " 1" : " 0"));
    ::sigaction(SIGBUS, &before, nullptr);
}
#pragma GCC diagnostic pop

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

long tid() {
    return ::syscall(SYS_gettid);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[2];
    const int extra_threads = argc > 3 ? std::atoi(argv[3]) : 0;
    if (auto plan = crash::default_launch_plan(argv[1], {})) crash::install_crash_handler(*plan);
    if (!crash::crash_capture_armed()) {
        say("not armed");
        return 3;
    }
    if (mode.rfind("engine", 0) == 0) install_engine();
    if (mode == "signal-overflow") install_with_signal();
    if (mode == "signal-calls") {
        report_signal_calls();
        return 0;
    }

    std::mutex mu;
    std::condition_variable cv;
    std::atomic<int> started{0};
    std::atomic<bool> overflow{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < extra_threads; ++i)
        threads.emplace_back([&, i] {
            say("thread " + std::to_string(tid()));
            ++started;
            if (i == 0 && (mode == "overflow" || mode == "signal-overflow")) {
                while (!overflow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                say("crash_tid " + std::to_string(tid()));
                testing::overflow_the_stack(0);
            }
            std::unique_lock lk(mu);
            cv.wait(lk, [] { return false; });
        });
    while (started.load() < extra_threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // And the threads that capture itself started.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        if (task.path().filename() != std::to_string(tid())) say("thread " + task.path().filename().string());

    say("pid " + std::to_string(::getpid()));
    if (mode.find("overflow") == std::string::npos || mode == "engine-overflow")
        say("crash_tid " + std::to_string(tid()));
    say("function " + std::to_string(reinterpret_cast<std::uintptr_t>(&testing::crash_by_bad_write)));

    if (mode.rfind("engine", 0) == 0) {
        *static_cast<volatile char*>(g_engine_page) = 1;
        say("engine fault repaired");
    }
    say("armed");

    if (mode == "segv" || mode == "engine") testing::crash_by_bad_write();
    if (mode == "engine-overflow") testing::overflow_the_stack(0);
    if (mode == "overflow" || mode == "signal-overflow") {
        overflow = true;
        for (auto& t : threads) t.join();
    }
    if (mode == "abort") testing::crash_by_abort();
    if (mode == "panic") testing::crash_by_panic();
    if (mode == "churn") {
        const auto mappings = [] {
            std::ifstream maps("/proc/self/maps");
            std::string line;
            int n = 0;
            while (std::getline(maps, line)) ++n;
            return n;
        };
        std::thread([] {}).join();  // whatever the first thread sets up for good
        say("mappings_before " + std::to_string(mappings()));
        for (int i = 0; i < 200; ++i) std::thread([] {}).join();
        say("mappings_after " + std::to_string(mappings()));
        return 0;
    }
    if (mode == "ended") {
        agent::event_loop_ended().store(true);
        testing::crash_by_bad_write();
    }
    if (mode == "two") {
        std::atomic<bool> go{false};
        std::thread a([&] {
            while (!go.load()) {
            }
            testing::crash_by_bad_write();
        });
        std::thread b([&] {
            while (!go.load()) {
            }
            testing::crash_by_bad_write();
        });
        go = true;
        a.join();
        b.join();
    }
    if (mode == "wait" || mode == "engine-wait") std::this_thread::sleep_for(std::chrono::seconds(60));
    say("still running");
    return 0;
}
