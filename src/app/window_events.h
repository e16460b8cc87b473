#pragma once
// The two instants the panel and the tray share, and the panel window's
// event handler: a close hides the panel, a focus gain pins it on top, a
// focus loss hides it (outside pairing mode) and remembers when.

#include <chrono>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/guarded.h"
#include "shell/shell.h"

namespace kestro_vadu::app {

using SharedInstant = std::shared_ptr<base::Guarded<std::chrono::steady_clock::time_point>>;

struct UiInstants {
    SharedInstant last_blur;        // the panel last lost the focus
    SharedInstant last_tray_click;  // the last tray click acted upon
};

// last_blur = now - 10 s, last_tray_click = now - 60 s, so that the first
// click after start is neither debounced nor taken for a toggle-off.
UiInstants make_ui_instants(const base::Clock& clock);

// The shell's window-event handler. Acts on the window "main" only; returns
// true when the shell must not close the window.
bool on_window_event(shell::Shell& shell, std::string_view label, shell::WindowEventKind kind,
                     const SharedInstant& last_blur, const base::Clock& clock);

}  // namespace kestro_vadu::app
