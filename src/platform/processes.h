#pragma once
// Whether a process still runs.

#include <cstdint>
#include <memory>

namespace kestro_vadu::platform {

class ProcessProbe {
public:
    virtual ~ProcessProbe() = default;
    // True while the process runs; false once it has exited (a zombie that
    // nobody reaped yet counts as exited) or when no such process exists.
    virtual bool alive(std::uint32_t pid) = 0;
};

std::shared_ptr<ProcessProbe> system_process_probe();

}  // namespace kestro_vadu::platform
