#pragma once
// Process-wide flags of the application core, false at start and alive for
// the life of the process.

#include <atomic>

namespace kestro_vadu::agent {

// True while the pairing view is on screen, and set at start when no
// account is stored; while it is true the panel does not hide on focus loss
// and is not taken off the top layer.
inline std::atomic<bool>& pairing_mode() {
    static std::atomic<bool> flag{false};
    return flag;
}

// True once the panel has gained the focus since it was last shown.
inline std::atomic<bool>& panel_focused() {
    static std::atomic<bool> flag{false};
    return flag;
}

// Set once the shell's event loop has ended: the agent is shutting down, and
// a crash or panic from then on is not reported as one.
inline std::atomic<bool>& event_loop_ended() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace kestro_vadu::agent
