#pragma once
// The panel: the window "main" shown flush in the bottom-right corner of the
// primary monitor's work area, on top and focused, re-anchored a few times
// while the window settles, and taken off the top layer when it was shown
// but never got the focus (no focus loss would then come to hide it).

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "agent/application.h"
#include "base/tasks.h"
#include "shell/shell.h"

namespace kestro_vadu::app {

inline constexpr double kPanelWidth = 360;                // logical pixels
inline constexpr double kPanelHeight = 500;               // logical pixels
inline constexpr std::int32_t kPanelBottomAllowance = 8;  // physical pixels

// Where the panel goes, in physical pixels (right and bottom exclusive).
struct PanelArea {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    double scale_factor = 1.0;
    bool operator==(const PanelArea&) const = default;
};

struct PanelPlacement {
    shell::PhysicalPosition position;
    shell::PhysicalSize size;
    bool operator==(const PanelPlacement&) const = default;
};

// value rounded to the nearest integer, halves away from zero, saturated to
// the signed 32-bit range; NaN gives 0.
std::int32_t round_saturated(double value);

// The panel's size and position in an area: 360 x 500 logical pixels scaled,
// no wider than the area, no taller than the area less 8 pixels, in the
// bottom-right corner.
PanelPlacement place_panel(const PanelArea& area);

// What anchoring does to a window of `current` size: the size it must shrink
// to (none when it fits) and where it goes.
struct AnchorMove {
    std::optional<shell::PhysicalSize> resize;
    shell::PhysicalPosition position;
    bool operator==(const AnchorMove&) const = default;
};
AnchorMove anchor_move(const PanelArea& area, shell::PhysicalSize current);

// The primary monitor's work area with its scale factor, else the whole
// rectangle of the monitor at (0, 0) (or the first one), else none.
std::optional<PanelArea> find_panel_area(shell::Shell& shell, std::string_view label);

// Fits the window's current size into the area and moves it into the
// bottom-right corner; does nothing when the size cannot be read.
void anchor_panel(shell::Shell& shell, std::string_view label, const PanelArea& area);

// Shows, places, pins and focuses the panel; starts the re-anchoring and
// un-pinning tasks on `runtime`. Callable from any thread.
void show_panel(shell::Shell& shell, base::TaskRuntime& runtime, std::string_view label = "main");

// Re-anchors 120, 570 and 1570 ms after the panel was shown.
void reanchor_panel_task(shell::Shell& shell, std::string_view label, PanelArea area, std::stop_token stop);

// After 1.5 s: when the panel is visible but never got the focus (and the
// pairing view is not up), switches always-on-top off.
void unpin_panel_task(shell::Shell& shell, std::string_view label, std::stop_token stop);

// A closure for the main thread that shows the panel when window "main"
// exists.
std::function<void()> show_panel_on_main_thread(shell::Shell& shell, base::TaskRuntime& runtime);

}  // namespace kestro_vadu::app
