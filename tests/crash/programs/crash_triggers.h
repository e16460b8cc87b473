#pragma once
// Ways to crash on purpose, shared by the crash tests' programs. Each is its
// own function, kept out of line, so that a dump's backtrace shows it.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace kestro_vadu::testing {

// Left on the crashing frame's stack, so that a test can find the frame in
// the dump's stack memory.
inline constexpr std::uint64_t kStackMarker = 0x4b56535441434b21ULL;
inline constexpr std::uintptr_t kBadAddress = 0x10;

// Read at run time, so that the compiler cannot see the bad address.
inline volatile int* volatile bad_pointer = reinterpret_cast<volatile int*>(kBadAddress);

[[gnu::noinline]] inline void crash_by_bad_write() {
    volatile std::uint64_t marker[2] = {kStackMarker, ~kStackMarker};
    *bad_pointer = static_cast<int>(marker[0] & 1);
    asm volatile("" ::: "memory");
}

[[gnu::noinline]] inline void crash_by_abort() {
    std::abort();
}

[[gnu::noinline]] inline void throw_panic() {
    throw std::runtime_error("the test asked for a panic");
}

// Read at run time, so that the compiler sees no end to the recursion and
// keeps every frame.
inline volatile bool keep_recursing = true;

// Recurses until the thread's stack runs out.
[[gnu::noinline]] inline int overflow_the_stack(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    const int below = keep_recursing ? overflow_the_stack(depth + 1) : 0;
    return frame[0] + below;
}

// Nothing may leave a noexcept function: the exception ends in std::terminate.
[[gnu::noinline]] inline void crash_by_panic() noexcept {
    throw_panic();
}

}  // namespace kestro_vadu::testing
