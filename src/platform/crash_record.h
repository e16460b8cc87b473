#pragma once
// What the agent's crash handler leaves in its own memory before it asks for
// a dump, and whose address travels as the request's exception pointer: the
// signal and the crashing thread's registers at the moment of the fault.
// The dump service reads it from outside, so its layout is fixed here for
// both programs.

#include <cstddef>
#include <cstdint>

#if !defined(__x86_64__)
#error "the crash record describes x86-64 registers"
#endif

namespace kestro_vadu::platform {

struct CrashRecord {
    static constexpr std::uint32_t kMagic = 0x5243564b;  // "KVCR"
    // The exception code of a panic, which has no signal.
    static constexpr std::uint32_t kPanicCode = 0x0CCA11ED;
    static constexpr std::size_t kGregCount = 23;

    std::uint32_t magic = 0;
    std::uint32_t size = 0;
    std::int32_t signal = 0;       // 0 for a panic
    std::int32_t signal_code = 0;  // si_code: > 0 raised by the kernel, <= 0 sent
    std::uint64_t fault_address = 0;
    std::uint32_t thread_id = 0;
    std::uint32_t exception_code = 0;  // the signal number, or kPanicCode
    // The general registers in the order of the system's mcontext gregs
    // (REG_R8 ... REG_CR2) and the FXSAVE image of the x87/SSE state.
    std::uint64_t gregs[kGregCount] = {};
    std::uint8_t fpregs[512] = {};
    std::uint32_t has_fpregs = 0;
    std::uint32_t reserved = 0;
};

static_assert(sizeof(CrashRecord) == 32 + 8 * CrashRecord::kGregCount + 512 + 8);

}  // namespace kestro_vadu::platform
