#pragma once
// The native crash hook: while attached, a fatal signal (segmentation fault,
// bus error, illegal instruction, arithmetic fault, abort, trap), whether
// raised by a fault or sent from outside, calls the callback on the thread
// that received it, under a process-wide lock of the hook's own. The
// callback runs inside a failing process: it must only make system calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"

namespace kestro_vadu::platform {

// What the callback receives. `exception_pointers` is the address of the
// hook's CrashRecord (platform/crash_record.h) in this process.
struct CrashContext {
    std::uint64_t exception_pointers = 0;
    std::uint32_t exception_code = 0;
    std::uint32_t process_id = 0;
    std::uint32_t thread_id = 0;
};

enum class CrashAnswer { Handled, NotHandled };
using CrashCallback = std::function<CrashAnswer(const CrashContext&)>;

// While it lives the hook stays attached; releasing it puts the earlier
// signal actions back.
class CrashHook {
public:
    ~CrashHook();
    CrashHook(const CrashHook&) = delete;
    CrashHook& operator=(const CrashHook&) = delete;

private:
    friend base::Result<std::unique_ptr<CrashHook>> attach_crash_hook(CrashCallback callback);
    CrashHook() = default;
};

// Installs the signal handlers. A handler that was there before stays in
// line: a fault raised by the kernel for a segmentation fault or a bus error
// goes to it first (the web engine handles some of its own faults this way),
// and only when it gives up does the crash reach the callback; a signal sent
// from outside (kill, abort) always reaches the callback. Handled: the
// process then ends by that signal; not handled: the earlier handler, or the
// system's default, deals with it. A handler installed after ours (the web
// engine's) runs in front of it and passes on what it does not handle.
// Fails with "an exception handler is already installed" when a hook is
// attached.
base::Result<std::unique_ptr<CrashHook>> attach_crash_hook(CrashCallback callback);

// Calls the callback as for a crash of the calling thread, with its current
// registers and the given code (0x0CCA11ED without one), under the hook's
// lock, without raising anything; the callback's answer. NotHandled when no
// hook is attached.
CrashAnswer simulate_crash(std::optional<std::uint32_t> code = std::nullopt);

// Gives the calling thread a stack of its own for signal handlers, so that a
// stack overflow on it still reaches the hook. A thread that has one already
// keeps it.
void install_alternate_signal_stack();

// Gives back the stack that install_alternate_signal_stack mapped for the
// calling thread, as the thread ends; nothing when it mapped none.
void remove_alternate_signal_stack();

// Allows the given process to trace this one where the system restricts
// tracing to ancestors; a system without such a restriction needs nothing.
void allow_tracing_by(int pid);

}  // namespace kestro_vadu::platform
