// Linked into the agent's executable (and the programs the crash tests run),
// never into a library: a stack overflow must reach the crash hook on every
// thread of the process, whoever started the thread and whoever installed
// the first fault handler.
//
// - Every thread gets a signal stack of its own: thread creation is wrapped
//   (the executable's pthread_create comes before the C library's for every
//   library too), and the main thread gets one before main.
// - Every handler of a segmentation fault or bus error runs on that stack,
//   whoever installs it and in whatever order: a handler installed later
//   than ours (the web engine's, which then chains to ours) decides where
//   the kernel delivers the fault, so the flag is added to its action too.
//   Everything else of the action, and the order of the handlers, is kept.
//   The C library's older calls (signal, bsd_signal, ssignal, sysv_signal,
//   sigset, and __sigaction) set the action without going through
//   sigaction, so they are wrapped too.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <new>

#include "platform/crash_hook.h"

namespace {

using namespace kestro_vadu;

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);
using SignalFn = sighandler_t (*)(int, sighandler_t);

}  // namespace

// The sanitizers wrap these two calls themselves; when they are in the
// program, their wrappers stay in line after ours.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));
extern "C" int __interceptor_sigaction(int, const struct sigaction*, struct sigaction*) __attribute__((weak));
extern "C" sighandler_t __interceptor_signal(int, sighandler_t) __attribute__((weak));

namespace {

template <typename Fn>
Fn next_definition(Fn sanitizer, const char* name) {
    if (sanitizer != nullptr) return sanitizer;
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

CreateFn real_pthread_create() {
    static const CreateFn fn = next_definition<CreateFn>(&__interceptor_pthread_create, "pthread_create");
    return fn;
}

SigactionFn real_sigaction() {
    static const SigactionFn fn = next_definition<SigactionFn>(&__interceptor_sigaction, "sigaction");
    return fn;
}

struct Start {
    void* (*routine)(void*);
    void* arg;
};

// Gives the stack back when the thread ends, by return or by pthread_exit
// (whose unwinding runs this destructor too).
struct SignalStackForThisThread {
    SignalStackForThisThread() { platform::install_alternate_signal_stack(); }
    ~SignalStackForThisThread() { platform::remove_alternate_signal_stack(); }
    SignalStackForThisThread(const SignalStackForThisThread&) = delete;
    SignalStackForThisThread& operator=(const SignalStackForThisThread&) = delete;
};

void* start_with_signal_stack(void* raw) {
    const Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    const SignalStackForThisThread stack;
    return start.routine(start.arg);
}

bool is_fault_signal(int sig) {
    return sig == SIGSEGV || sig == SIGBUS;
}

bool installs_a_handler(const struct sigaction& a) {
    return (a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction != nullptr
                                          : (a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN);
}

[[gnu::constructor]] void give_the_main_thread_a_signal_stack() {
    platform::install_alternate_signal_stack();
}

// After a call that set the action its own way: a fault handler it put in
// place gets the flag, the rest of its action as that call made it.
void keep_fault_handler_on_signal_stack(int sig) {
    const SigactionFn set = real_sigaction();
    struct sigaction now {};
    if (set == nullptr || !is_fault_signal(sig) || set(sig, nullptr, &now) != 0) return;
    if (!installs_a_handler(now) || (now.sa_flags & SA_ONSTACK) != 0) return;
    now.sa_flags |= SA_ONSTACK;
    (void)set(sig, &now, nullptr);
}

// One of the C library's older calls, then the flag for what it installed.
sighandler_t set_keeping_the_signal_stack(SignalFn call, int sig, sighandler_t handler) {
    if (call == nullptr) {
        errno = ENOSYS;
        return SIG_ERR;
    }
    const sighandler_t previous = call(sig, handler);
    if (previous != SIG_ERR) keep_fault_handler_on_signal_stack(sig);
    return previous;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    const CreateFn create = real_pthread_create();
    if (create == nullptr) return EAGAIN;
    auto* start = new (std::nothrow) Start{routine, arg};
    if (start == nullptr) return EAGAIN;
    const int rc = create(thread, attr, &start_with_signal_stack, start);
    if (rc != 0) delete start;
    return rc;
}

extern "C" sighandler_t signal(int sig, sighandler_t handler) {
    static const SignalFn bsd = next_definition<SignalFn>(&__interceptor_signal, "signal");
    return set_keeping_the_signal_stack(bsd, sig, handler);
}
// The same call under its other names.
extern "C" sighandler_t bsd_signal(int, sighandler_t) __attribute__((alias("signal")));
extern "C" sighandler_t ssignal(int, sighandler_t) __attribute__((alias("signal")));

// What signal() is under some feature macros.
extern "C" sighandler_t __sysv_signal(int sig, sighandler_t handler) {
    static const SignalFn sysv = next_definition<SignalFn>(nullptr, "__sysv_signal");
    return set_keeping_the_signal_stack(sysv, sig, handler);
}
extern "C" sighandler_t sysv_signal(int, sighandler_t) __attribute__((alias("__sysv_signal")));

extern "C" sighandler_t sigset(int sig, sighandler_t handler) {
    static const SignalFn sysv_set = next_definition<SignalFn>(nullptr, "sigset");
    return set_keeping_the_signal_stack(sysv_set, sig, handler);
}

extern "C" int __sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
    return sigaction(sig, act, old);
}

extern "C" int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
    const SigactionFn set = real_sigaction();
    if (set == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (act != nullptr && is_fault_signal(sig) && installs_a_handler(*act) && (act->sa_flags & SA_ONSTACK) == 0) {
        struct sigaction on_stack = *act;
        on_stack.sa_flags |= SA_ONSTACK;
        return set(sig, &on_stack, old);
    }
    return set(sig, act, old);
}
