#include "platform/crash_hook.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/crash_record.h"

namespace kestro_vadu::platform {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
// A second crashing thread waits for the first one's dump this long at most.
constexpr int kLockWaitSteps = 3000;  // of 10 ms

struct HookState {
    CrashCallback callback;
    struct sigaction previous[NSIG] = {};
};

std::atomic<HookState*> g_state{nullptr};
std::atomic<pid_t> g_lock_owner{0};
// Where the crashing thread's registers wait for the dump service; one
// crash is handled at a time, under the lock.
CrashRecord g_record;
// The last kernel fault the earlier handler returned from without changing
// anything: if the same fault comes straight back, it did not handle it.
std::atomic<std::uint64_t> g_retried_pc{0}, g_retried_address{0};

pid_t current_tid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

void sleep_10ms() {
    timespec ts{0, 10 * 1000 * 1000};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// False when the calling thread already holds the lock (it crashed inside
// the crash path) or the holder did not finish in time.
bool lock_crash() {
    const pid_t me = current_tid();
    for (int i = 0; i < kLockWaitSteps; ++i) {
        pid_t expected = 0;
        if (g_lock_owner.compare_exchange_strong(expected, me)) return true;
        if (expected == me) return false;
        sleep_10ms();
    }
    return false;
}

void unlock_crash() {
    g_lock_owner.store(0);
}

bool is_handler(const struct sigaction& a) {
    return (a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction != nullptr
                                          : (a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN);
}

void call(const struct sigaction& a, int sig, siginfo_t* info, void* uc) {
    if ((a.sa_flags & SA_SIGINFO) != 0)
        a.sa_sigaction(sig, info, uc);
    else
        a.sa_handler(sig);
}

void fill_record(const ucontext_t& uc, int sig, int code, std::uint64_t address, std::uint32_t exception_code) {
    g_record.magic = CrashRecord::kMagic;
    g_record.size = sizeof(CrashRecord);
    g_record.signal = sig;
    g_record.signal_code = code;
    g_record.fault_address = address;
    g_record.thread_id = static_cast<std::uint32_t>(current_tid());
    g_record.exception_code = exception_code;
    static_assert(sizeof uc.uc_mcontext.gregs == sizeof g_record.gregs);
    std::memcpy(g_record.gregs, uc.uc_mcontext.gregs, sizeof g_record.gregs);
    g_record.has_fpregs = uc.uc_mcontext.fpregs != nullptr ? 1 : 0;
    if (uc.uc_mcontext.fpregs != nullptr) std::memcpy(g_record.fpregs, uc.uc_mcontext.fpregs, sizeof g_record.fpregs);
}

CrashAnswer run_callback(HookState& state) {
    const CrashContext ctx{reinterpret_cast<std::uintptr_t>(&g_record), g_record.exception_code,
                           static_cast<std::uint32_t>(::getpid()), g_record.thread_id};
    return state.callback(ctx);
}

// Ends the process by the signal: the system's default action, delivered as
// soon as the handler returns.
void die_by(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), current_tid(), sig);
}

void on_signal(int sig, siginfo_t* info, void* uc_void);

struct sigaction our_action() {
    struct sigaction a {};
    a.sa_sigaction = &on_signal;
    a.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    ::sigemptyset(&a.sa_mask);
    return a;
}

// Offers a kernel fault to the handler that was there before ours; true when
// it took care of it (the thread resumes where that handler decided).
bool earlier_handler_took_it(const struct sigaction& previous, int sig, siginfo_t* info, ucontext_t* uc) {
    const auto pc = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (g_retried_pc.load() == pc && g_retried_address.load() == address) {
        g_retried_pc.store(0);
        return false;  // it already returned once for this very fault
    }
    call(previous, sig, info, uc);
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    if ((now.sa_flags & SA_SIGINFO) == 0 || now.sa_sigaction != &on_signal) {
        // It gave up and put back the action it had replaced: ours stays in
        // place, and the fault is a crash.
        const struct sigaction ours = our_action();
        ::sigaction(sig, &ours, nullptr);
        return false;
    }
    if (static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]) != pc) return true;
    // Unchanged: it may have made the memory reachable; let the instruction
    // run again once.
    g_retried_pc.store(pc);
    g_retried_address.store(address);
    return true;
}

void on_signal(int sig, siginfo_t* info, void* uc_void) {
    const int saved_errno = errno;
    auto* uc = static_cast<ucontext_t*>(uc_void);
    HookState* state = g_state.load();
    if (state == nullptr) {
        die_by(sig);
        return;
    }
    const struct sigaction& previous = state->previous[sig];
    const bool raised_by_kernel = info != nullptr && info->si_code > 0;
    if (raised_by_kernel && (sig == SIGSEGV || sig == SIGBUS) && is_handler(previous) &&
        earlier_handler_took_it(previous, sig, info, uc)) {
        errno = saved_errno;
        return;
    }
    g_retried_pc.store(0);

    CrashAnswer answer = CrashAnswer::NotHandled;
    if (lock_crash()) {
        const std::uint64_t address =
            info != nullptr && sig != SIGABRT ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
        fill_record(*uc, sig, info != nullptr ? info->si_code : 0, raised_by_kernel ? address : 0,
                    static_cast<std::uint32_t>(sig));
        answer = run_callback(*state);
        unlock_crash();
    }
    if (answer == CrashAnswer::NotHandled && is_handler(previous)) {
        call(previous, sig, info, uc);
    } else if (answer == CrashAnswer::NotHandled && previous.sa_handler == SIG_IGN && !raised_by_kernel) {
        errno = saved_errno;
        return;
    }
    die_by(sig);
    errno = saved_errno;
}

}  // namespace

CrashHook::~CrashHook() {
    HookState* state = g_state.load();
    if (state == nullptr) return;
    for (int sig : kSignals) ::sigaction(sig, &state->previous[sig], nullptr);
    g_state.store(nullptr);
    delete state;
}

base::Result<std::unique_ptr<CrashHook>> attach_crash_hook(CrashCallback callback) {
    auto* state = new HookState{std::move(callback)};
    HookState* expected = nullptr;
    if (!g_state.compare_exchange_strong(expected, state)) {
        delete state;
        return base::Error("an exception handler is already installed");
    }
    const struct sigaction ours = our_action();
    for (int sig : kSignals) ::sigaction(sig, &ours, &state->previous[sig]);
    return std::unique_ptr<CrashHook>(new CrashHook());
}

CrashAnswer simulate_crash(std::optional<std::uint32_t> code) {
    HookState* state = g_state.load();
    if (state == nullptr) return CrashAnswer::NotHandled;
    ucontext_t uc;
    ::getcontext(&uc);
    if (!lock_crash()) return CrashAnswer::NotHandled;
    fill_record(uc, 0, 0, 0, code.value_or(CrashRecord::kPanicCode));
    const CrashAnswer answer = run_callback(*state);
    unlock_crash();
    return answer;
}

namespace {

// Room for the handlers that run first (the web engine's) and the crash
// callback, above a guard page that stops a handler overflowing it.
constexpr std::size_t kSignalStackSize = 256 * 1024;
constexpr std::size_t kGuardSize = 4096;
// The stack this thread's install mapped, if any.
thread_local void* t_signal_stack = nullptr;

}  // namespace

void install_alternate_signal_stack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    void* mem = ::mmap(nullptr, kGuardSize + kSignalStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return;
    (void)::mprotect(mem, kGuardSize, PROT_NONE);
    stack_t st{};
    st.ss_sp = static_cast<char*>(mem) + kGuardSize;
    st.ss_size = kSignalStackSize;
    if (::sigaltstack(&st, nullptr) != 0) {
        ::munmap(mem, kGuardSize + kSignalStackSize);
        return;
    }
    t_signal_stack = mem;
}

void remove_alternate_signal_stack() {
    if (t_signal_stack == nullptr) return;
    stack_t current{};
    // A handler still running on it keeps it. One put in its place by
    // someone else stays; only ours goes.
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK) != 0) return;
    if (current.ss_sp == static_cast<char*>(t_signal_stack) + kGuardSize) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (::sigaltstack(&off, nullptr) != 0) return;
    }
    ::munmap(t_signal_stack, kGuardSize + kSignalStackSize);
    t_signal_stack = nullptr;
}

void allow_tracing_by(int pid) {
    // EINVAL: no such restriction here, nothing to allow.
    (void)::prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
}

}  // namespace kestro_vadu::platform
