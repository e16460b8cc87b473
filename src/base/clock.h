#pragma once
// Time source behind an interface so that rules about ages (cleanup cut-offs,
// set-aside names, retry sleeps) can be tested with a clock the test moves.

#include <chrono>

namespace kestro_vadu::base {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    virtual void sleep_for(std::chrono::milliseconds d) const = 0;
};

// The real clock of the machine.
const Clock& system_clock();

// Unix seconds of a time point; 0 before the epoch.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace kestro_vadu::base
