#pragma once
// Everything a minidump holds about a process, taken from outside: each
// thread is seized and interrupted with ptrace so that its registers and
// stack are read while it stands still, then every thread is let go again.

#include <sys/types.h>
#include <sys/user.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/crash_record.h"
#include "service/maps.h"

namespace kestro_vadu::dump_service {

struct ThreadCapture {
    pid_t tid = 0;
    user_regs_struct regs{};
    user_fpregs_struct fpregs{};
    bool have_fpregs = false;
    // The stack from just below the stack pointer (its red zone included) to
    // the end of its mapping, at most kMaxStackBytes.
    std::uint64_t stack_start = 0;
    std::vector<std::uint8_t> stack;
};

struct ProcessCapture {
    pid_t pid = 0;
    std::vector<ThreadCapture> threads;
    // The crash record the request pointed at, when it could be read and
    // carries the expected magic and size.
    std::optional<platform::CrashRecord> crash;
    std::string maps_text, status, cmdline, auxv;
    std::vector<Mapping> maps;
    std::vector<Module> modules;
};

inline constexpr std::size_t kMaxStackBytes = 256 * 1024;

// Fails with the system's error when the process cannot be traced at all
// (gone, or not ours). Threads that do not stop within `stop_timeout` are
// left out.
base::Result<ProcessCapture> capture_process(pid_t pid, std::uint64_t crash_record_address,
                                             std::chrono::milliseconds stop_timeout);

// Reads process memory with process_vm_readv; the bytes that could be read.
std::vector<std::uint8_t> read_process_memory(pid_t pid, std::uint64_t address, std::size_t size);

}  // namespace kestro_vadu::dump_service
